// The writing half of FocusedTextInserter: paste at the caret, whole-draft replacement (value attribute, or
// select-all and paste for Electron-like targets and fields that refuse the value), replacement of our last paste
// (undo, then paste), and the verified variants that read the field back.
#include "KestrovaHost/Insertion/FocusedTextInserter.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"
#include "KestrovaCore/Insertion/VoiceInsertedOutputLanguageSwapPolicy.h"
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"
#include "KestrovaCore/Insertion/VoiceSingleLineFieldPolicy.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/DictationTimeline.h"

namespace kestrova {

namespace {

constexpr KeyCode keyV = 9;
constexpr KeyCode keyA = 0;
constexpr KeyCode keyZ = 6;

constexpr double keyboardVerificationWait = 0.42;
constexpr double valueVerificationWait = 0.12;
constexpr double recentInsertionVerificationWait = 0.48;

// What a read-back of the field says of a verified write of `expected`.
FocusedDraftWriteVerification verification(const std::optional<FocusedDraftSnapshot>& snapshot,
                                           const std::string& expected, bool acceptSingleOccurrence) {
    if (!snapshot) return FocusedDraftWriteVerification::unavailable;
    using Swap = VoiceInsertedOutputLanguageSwapPolicy;
    if (Swap::normalizedDraft(snapshot->text) == Swap::normalizedDraft(expected)) {
        return FocusedDraftWriteVerification::matched;
    }
    if (acceptSingleOccurrence && VoiceInsertedTextProjection::make(snapshot->text, expected)) {
        return FocusedDraftWriteVerification::matched;
    }
    return FocusedDraftWriteVerification::mismatched;
}

} // namespace

std::string FocusedTextInserter::commonOpening(const std::string& text, const Application& application) {
    // The activation goes first, also for a text that then turns out empty; on the accessibility queue it is the
    // first of this write's calls there.
    if (accessibilityQueue_) {
        AccessibilityActivator* activator = &platform_.activator;
        std::weak_ptr<bool> alive = alive_;
        accessibilityQueue_->async([alive, activator, application] {
            if (!alive.expired()) activator->activate(application);
        });
    } else {
        platform_.activator.activate(application);
    }
    latestInsertionWasTyped_ = false;
    std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::emptyText);
    return trimmed;
}

template <typename T>
void FocusedTextInserter::afterAccessibility(const Application& application,
                                             const std::shared_ptr<KeyDelivery>& delivery, std::function<T()> read,
                                             std::function<void(T)> then) {
    struct Answer {
        bool trusted = false;
        bool trustedAfterPrompt = false;
        std::optional<T> value;
    };
    AccessibilityAPI* accessibility = &platform_.accessibility;
    std::function<Answer()> opening = [accessibility, read = std::move(read)] {
        Answer answer;
        answer.trusted = accessibility->isProcessTrusted();
        if (answer.trusted) {
            answer.value = read();
        } else {
            answer.trustedAfterPrompt = accessibility->isProcessTrustedWithPrompt();
        }
        return answer;
    };
    const bool deferred = accessibilityQueue_ != nullptr;
    readOffMainThread<Answer>(std::move(opening), [this, deferred, application, delivery,
                                                   then = std::move(then)](Answer answer) {
        // A verified write cancelled while its calls were out is not made.
        if (delivery->skipped) {
            delivery->report(WriteOutcome::notLanded);
            delivery->markStarted();
            delivery->markDecided();
            return;
        }
        try {
            if (!answer.trusted) {
                if (!answer.trustedAfterPrompt) openAccessibilityPrivacyPaneLater();
                throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::accessibilityPermissionRequired);
            }
            then(std::move(*answer.value));
        } catch (const FocusedTextInsertionError& error) {
            if (!deferred) throw;
            // The caller had its answer before this one came: the write is withheld and reported as not landed.
            delivery->skipped = true;
            diagnostics().logSimpleEvent(
                "insertion_keys_skipped",
                error.kind() == FocusedTextInsertionError::Kind::accessibilityPermissionRequired
                    ? "accessibility_permission_required"
                    : "pasteboard_unavailable",
                application ? application->localizedName : std::nullopt,
                application ? application->bundleIdentifier : std::nullopt);
            delivery->report(WriteOutcome::notLanded);
            delivery->markStarted();
        }
        delivery->markDecided();
    });
}

void FocusedTextInserter::activateTarget(const Application& application) {
    if (application) platform_.workspace.activate(*application);
}

void FocusedTextInserter::postCommandKey(KeyCode keyCode, EventFlags flags) {
    platform_.keyEventPoster.postKeyEvent(keyCode, true, flags);
    platform_.keyEventPoster.postKeyEvent(keyCode, false, flags);
}

void FocusedTextInserter::KeyDelivery::whenStarted(std::function<void()> action) {
    if (started) {
        action();
        return;
    }
    onStart.push_back(std::move(action));
}

void FocusedTextInserter::KeyDelivery::report(WriteOutcome result) {
    if (outcome) return;
    outcome = result;
    if (auto handler = std::move(onOutcome)) {
        onOutcome = nullptr;
        handler(result);
    }
}

void FocusedTextInserter::KeyDelivery::whenSettled(WriteOutcomeHandler handler) {
    if (!handler) return;
    if (outcome) {
        handler(*outcome);
        return;
    }
    onOutcome = std::move(handler);
}

void FocusedTextInserter::KeyDelivery::whenDecided(std::function<void()> action) {
    if (decided) {
        action();
        return;
    }
    onDecided.push_back(std::move(action));
}

void FocusedTextInserter::KeyDelivery::markDecided() {
    if (decided) return;
    decided = true;
    std::vector<std::function<void()>> actions = std::move(onDecided);
    onDecided.clear();
    for (auto& action : actions) action();
}

void FocusedTextInserter::KeyDelivery::markStarted() {
    if (started) return;
    started = true;
    std::vector<std::function<void()>> actions = std::move(onStart);
    onStart.clear();
    for (auto& action : actions) action();
}

void FocusedTextInserter::scheduleCommandKeys(const KeyPlan& keys, const Application& application,
                                              const std::shared_ptr<KeyDelivery>& delivery,
                                              std::function<void()> afterLastKey) {
    // The keys are meant for the target (or, without one, for whatever is in front now); right before each press
    // the front process is checked again, so a switch meanwhile never sends our paste or undo elsewhere.
    std::optional<RunningApplication> target = application ? application : platform_.workspace.frontmostApplication();
    std::weak_ptr<bool> alive = alive_;
    for (std::size_t index = 0; index < keys.size(); ++index) {
        const auto [keyCode, delay, flags] = keys[index];
        std::function<void()> after = index + 1 == keys.size() ? afterLastKey : std::function<void()>();
        platform_.mainQueue.postAfter(delay, [this, alive, keyCode, flags, target, delivery, after = std::move(after)] {
            if (alive.expired()) return;
            if (!delivery->skipped && target) {
                auto front = platform_.workspace.frontmostApplication();
                if (!front || front->processIdentifier != target->processIdentifier) {
                    delivery->skipped = true;
                    diagnostics().logSimpleEvent("insertion_keys_skipped", "frontmost_application_changed",
                                                 target->localizedName, target->bundleIdentifier);
                }
            }
            if (!delivery->skipped) {
                postCommandKey(keyCode, flags);
                if (keyCode == keyV) DictationTimeline::shared().mark("paste_key_sent");
            }
            if (after) after();
        });
    }
}

void FocusedTextInserter::pasteOnTurn(const std::string& text, KeyPlan keys, const Application& application,
                                      bool activate, const std::shared_ptr<KeyDelivery>& delivery,
                                      ValueFallback valueFallback) {
    std::weak_ptr<bool> alive = alive_;
    // How a borrowing that answered after this call returned goes on: the caller has its answer already, so a
    // failure withholds the keys.
    auto onLater = [this, alive, keys, application, activate, delivery,
                    valueFallback](PasteboardBorrower::Lending lending) {
        if (alive.expired()) return;
        finishLatePaste(lending, keys, application, activate, delivery, valueFallback);
    };
    if (borrower_.isFree(PasteboardBorrower::Use::paste)) {
        // A pasteboard that answers at once does so within lend(): then its errors reach the caller.
        auto inCall = std::make_shared<bool>(true);
        auto immediate = std::make_shared<std::optional<PasteboardBorrower::Lending>>();
        borrower_.lend(text, [inCall, immediate, onLater](PasteboardBorrower::Lending lending) {
            if (*inCall) {
                *immediate = lending;
                return;
            }
            onLater(lending);
        });
        *inCall = false;
        if (!*immediate) return;
        if (**immediate == PasteboardBorrower::Lending::lent) {
            startPaste(keys, application, activate, delivery);
        } else if (**immediate == PasteboardBorrower::Lending::unsaveable && valueFallback.write) {
            // The value write waits on the target: on the accessibility queue it answers later, like a late turn.
            if (accessibilityQueue_) {
                finishLatePaste(**immediate, keys, application, activate, delivery, valueFallback);
            } else if (valueFallback.write()) {
                valueFallback.written();
                delivery->report(WriteOutcome::landed);
                delivery->markStarted();
            } else {
                throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::pasteboardWriteFailed);
            }
        } else {
            throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::pasteboardWriteFailed);
        }
        return;
    }
    borrower_.waitForTurn(PasteboardBorrower::Use::paste, [this, alive, text, delivery, onLater] {
        if (alive.expired()) return;
        if (delivery->skipped) {
            delivery->report(WriteOutcome::notLanded);
            delivery->markStarted();
            return;
        }
        borrower_.lend(text, onLater);
    });
}

void FocusedTextInserter::finishLatePaste(PasteboardBorrower::Lending lending, const KeyPlan& keys,
                                          const Application& application, bool activate,
                                          const std::shared_ptr<KeyDelivery>& delivery,
                                          const ValueFallback& valueFallback) {
    if (lending == PasteboardBorrower::Lending::lent) {
        startPaste(keys, application, activate, delivery);
        return;
    }
    auto withhold = [this, application, delivery] {
        // Nothing of the user's was lost, and no key may go out over a pasteboard that does not hold our text.
        delivery->skipped = true;
        diagnostics().logSimpleEvent("insertion_keys_skipped", "pasteboard_unavailable",
                                     application ? application->localizedName : std::nullopt,
                                     application ? application->bundleIdentifier : std::nullopt);
        delivery->report(WriteOutcome::notLanded);
        delivery->markStarted();
    };
    if (lending != PasteboardBorrower::Lending::unsaveable || !valueFallback.write || delivery->skipped) {
        withhold();
        return;
    }
    readOffMainThread<bool>(valueFallback.write, [delivery, written = valueFallback.written,
                                                  withhold](bool wrote) {
        if (!wrote) {
            withhold();
            return;
        }
        written();
        delivery->report(WriteOutcome::landed);
        delivery->markStarted();
    });
}

void FocusedTextInserter::startPaste(const KeyPlan& keys, const Application& application, bool activate,
                                     const std::shared_ptr<KeyDelivery>& delivery) {
    if (activate) activateTarget(application);
    scheduleCommandKeys(keys, application, delivery, [this] { borrower_.pasteKeysSent(); });
    auto onSettled = [delivery](PasteboardBorrower::PasteFetch fetch) {
        if (delivery->skipped || fetch == PasteboardBorrower::PasteFetch::notFetched) {
            delivery->report(WriteOutcome::notLanded);
        } else {
            delivery->report(fetch == PasteboardBorrower::PasteFetch::fetched ? WriteOutcome::landed
                                                                               : WriteOutcome::sentUnverified);
        }
    };
    borrower_.scheduleRestore(onSettled, keys.empty() ? 0.0 : keys.back().delay);
    delivery->markStarted();
}

void FocusedTextInserter::insert(const std::string& text, const Application& application,
                                 WriteOutcomeHandler onOutcome) {
    std::string trimmed = commonOpening(text, application);
    auto delivery = newDelivery(std::move(onOutcome));
    // Set before the pasteboard is touched, so that it also holds when the write then fails.
    latestInsertionMethod_ = FocusedTextAccessMethod::keyboardInsert;
    std::optional<RunningApplication> target = application ? application : platform_.workspace.frontmostApplication();
    const TerminalInput byName =
        target ? TerminalInputPolicy::input(target->bundlePath, target->bundleIdentifier, target->localizedName, false)
               : TerminalInput::notTerminal;
    // A terminal known by its name types its text at once (what the insertion log says depends on it); another
    // still says what it is through its focused element, which is asked on the accessibility queue.
    if (byName == TerminalInput::typedKeys) latestInsertionWasTyped_ = true;
    std::function<TerminalInput()> terminalCheck = [this, target, byName] {
        if (byName != TerminalInput::notTerminal || !target) return byName;
        return focusedElementTerminalInput(*target);
    };
    std::function<void(TerminalInput)> write = [this, trimmed, application, delivery](TerminalInput terminal) {
        if (terminal != TerminalInput::notTerminal) {
            // A Return would run whatever the prompt holds: the terminal gets one line.
            const std::string line = VoiceSingleLineFieldPolicy::insertionText(trimmed, true);
            if (terminal == TerminalInput::typedKeys) {
                typeIntoTerminal(line, application, delivery);
            } else {
                pasteOnTurn(line, {{keyV, pasteDelay, eventflags::maskCommand | eventflags::maskShift}}, application,
                            true, delivery);
            }
            return;
        }
        pasteOnTurn(trimmed, {{keyV, pasteDelay}}, application, true, delivery,
                    ValueFallback{[this, trimmed, application] { return writeIntoEmptyField(trimmed, application); },
                                  [this, application] {
                                      activateTarget(application);
                                      latestInsertionMethod_ = FocusedTextAccessMethod::axSetValue;
                                  }});
    };
    afterAccessibility<TerminalInput>(application, delivery, std::move(terminalCheck), std::move(write));
}

TerminalInput FocusedTextInserter::focusedElementTerminalInput(const RunningApplication& target) const {
    auto& ax = platform_.accessibility;
    auto focused = ax.copyAttributeValue(ax.applicationElement(target.processIdentifier), "AXFocusedUIElement");
    if (!focused || !focused->get<AccessibilityElement>()) return TerminalInput::notTerminal;
    auto subrole = ax.copyAttributeValue(*focused->get<AccessibilityElement>(), "AXSubrole");
    const bool terminal = subrole && subrole->get<std::string>() && *subrole->get<std::string>() == "AXTerminal";
    return TerminalInputPolicy::input(std::nullopt, std::nullopt, std::nullopt, terminal);
}

void FocusedTextInserter::typeIntoTerminal(const std::string& text, const Application& application,
                                           const std::shared_ptr<KeyDelivery>& delivery) {
    activateTarget(application);
    std::optional<RunningApplication> target = application ? application : platform_.workspace.frontmostApplication();
    std::weak_ptr<bool> alive = alive_;
    MainQueue* queue = &platform_.mainQueue;
    platform_.mainQueue.postAfter(pasteDelay, [this, alive, queue, text, target, delivery] {
        if (alive.expired()) return;
        if (target) {
            auto front = platform_.workspace.frontmostApplication();
            if (!front || front->processIdentifier != target->processIdentifier) {
                delivery->skipped = true;
                diagnostics().logSimpleEvent("insertion_keys_skipped", "frontmost_application_changed",
                                             target->localizedName, target->bundleIdentifier);
            }
        }
        const bool typing = !delivery->skipped &&
                            platform_.keyEventPoster.typeText(text, [queue, alive, delivery](bool sent) {
                                queue->post([alive, delivery, sent] {
                                    if (alive.expired()) return;
                                    delivery->report(sent ? WriteOutcome::sentUnverified : WriteOutcome::notLanded);
                                });
                            });
        if (!typing) {
            delivery->skipped = true;
            delivery->report(WriteOutcome::notLanded);
        }
        delivery->markStarted();
    });
}

bool FocusedTextInserter::writeIntoEmptyField(const std::string& trimmed, const Application& application) {
    auto empty = focusedEditableIsEmpty(application);
    if (!empty || !*empty) return false;
    return writeValue(trimmed, application);
}

void FocusedTextInserter::replaceFocusedDraft(const std::string& text, const Application& application,
                                              WriteOutcomeHandler onOutcome) {
    std::string trimmed = commonOpening(text, application);
    auto delivery = newDelivery(std::move(onOutcome));
    replaceFocusedDraftTrimmed(trimmed, application, delivery);
}

void FocusedTextInserter::replaceFocusedDraftTrimmed(const std::string& trimmed, const Application& application,
                                                     const std::shared_ptr<KeyDelivery>& delivery) {
    activateTarget(application);
    struct Attempt {
        bool electronLike = false;
        bool wroteValue = false;
    };
    std::function<Attempt()> valueWrite = [this, trimmed, application] {
        Attempt attempt;
        attempt.electronLike = platform_.activator.isElectronLikeApp(application);
        attempt.wroteValue = !attempt.electronLike && writeValue(trimmed, application);
        return attempt;
    };
    std::function<void(Attempt)> then = [this, trimmed, application, delivery](Attempt attempt) {
        if (attempt.wroteValue) {
            latestInsertionMethod_ = FocusedTextAccessMethod::axSetValue;
            delivery->report(WriteOutcome::landed);
            delivery->markStarted();
            return;
        }
        replaceFocusedDraftUsingSelectAllAndPaste(trimmed, application, attempt.electronLike, delivery);
    };
    afterAccessibility<Attempt>(application, delivery, std::move(valueWrite), std::move(then));
}

void FocusedTextInserter::replaceFocusedDraftUsingSelectAllAndPaste(const std::string& trimmed,
                                                                    const Application& application, bool electronLike,
                                                                    const std::shared_ptr<KeyDelivery>& delivery) {
    // With a clipboard we cannot save, an Electron-like field that takes a value is still written (the value write
    // was tried already for every other field).
    ValueFallback valueFallback;
    if (electronLike) {
        valueFallback.write = [this, trimmed, application] { return writeValue(trimmed, application); };
        valueFallback.written = [this] { latestInsertionMethod_ = FocusedTextAccessMethod::axSetValue; };
    }
    // Set before the write so that a fallback (now or on the write's turn) can say otherwise; a write that throws
    // leaves the method as it was.
    const std::optional<FocusedTextAccessMethod> previous = latestInsertionMethod_;
    latestInsertionMethod_ = FocusedTextAccessMethod::keyboardInsert;
    try {
        pasteOnTurn(trimmed, {{keyA, selectAllDelay}, {keyV, selectAllPasteDelay}}, application, false, delivery,
                    std::move(valueFallback));
    } catch (...) {
        latestInsertionMethod_ = previous;
        throw;
    }
}

bool FocusedTextInserter::writeValue(const std::string& trimmed, const Application& application) {
    auto element = reader_.focusedEditableElement(application);
    if (!element) return false;
    auto settable = platform_.accessibility.isAttributeSettable(*element, "AXValue");
    if (!settable || !*settable) return false;
    if (!platform_.accessibility.setAttributeValue(*element, "AXValue", AccessibilityValue(trimmed))) return false;
    setInsertionPointToEnd(*element, trimmed);
    repairInsertionPointToEndOnce(*element, trimmed);
    return true;
}

void FocusedTextInserter::repairInsertionPointToEndOnce(const AccessibilityElement& element, const std::string& text) {
    // Some fields move the caret again once they have taken the new value; one more move settles it. The value
    // write may run on the accessibility queue: the repair is timed on the main queue and made where the write was.
    std::weak_ptr<bool> alive = alive_;
    MainQueue* mainQueue = &platform_.mainQueue;
    std::shared_ptr<SerialQueue> queue = accessibilityQueue_;
    auto repair = [this, alive, queue, element, text] {
        if (alive.expired()) return;
        if (!queue) {
            setInsertionPointToEnd(element, text);
            return;
        }
        queue->async([this, alive, element, text] {
            if (!alive.expired()) setInsertionPointToEnd(element, text);
        });
    };
    if (!queue) {
        mainQueue->postAfter(caretRepairDelay, std::move(repair));
        return;
    }
    mainQueue->post([mainQueue, repair = std::move(repair)]() mutable {
        mainQueue->postAfter(caretRepairDelay, std::move(repair));
    });
}

bool FocusedTextInserter::setInsertionPointToEnd(const AccessibilityElement& element, const std::string& text) {
    auto settable = platform_.accessibility.isAttributeSettable(element, "AXSelectedTextRange");
    if (!settable || !*settable) return false;
    auto end = static_cast<std::int64_t>(text::toUTF16(text).size());
    return platform_.accessibility.setAttributeValue(element, "AXSelectedTextRange", AccessibilityValue(AXRange{end, 0}));
}

void FocusedTextInserter::replaceRecentInsertion(const std::string& text, const Application& application,
                                                 WriteOutcomeHandler onOutcome) {
    std::string trimmed = commonOpening(text, application);
    auto delivery = newDelivery(std::move(onOutcome));
    replaceRecentInsertionTrimmed(trimmed, application, delivery);
}

void FocusedTextInserter::replaceRecentInsertionTrimmed(const std::string& trimmed, const Application& application,
                                                        const std::shared_ptr<KeyDelivery>& delivery) {
    // Command-Z takes back our last edit only when that edit was a keystroke the target recorded. A value written
    // through the attribute is not in the target's undo history, so undo would take back the user's own last edit;
    // the value is written again instead.
    if (latestInsertionMethod_ != FocusedTextAccessMethod::keyboardInsert) {
        replaceFocusedDraftTrimmed(trimmed, application, delivery);
        return;
    }
    // Without a clipboard we can save, no value write means the same as undoing our paste: the write fails.
    std::function<bool()> nothing = [] { return true; };
    std::function<void(bool)> paste = [this, trimmed, application, delivery](bool) {
        pasteOnTurn(trimmed, {{keyZ, undoDelay}, {keyV, undoPasteDelay}}, application, true, delivery);
        latestInsertionMethod_ = FocusedTextAccessMethod::keyboardInsert;
    };
    afterAccessibility<bool>(application, delivery, std::move(nothing), std::move(paste));
}

std::shared_ptr<FocusedTextInserter::KeyDelivery> FocusedTextInserter::newDelivery(WriteOutcomeHandler onOutcome) {
    auto delivery = std::make_shared<KeyDelivery>();
    delivery->whenSettled(std::move(onOutcome));
    latestDelivery_ = delivery;
    return delivery;
}

void FocusedTextInserter::whenLatestWriteDecided(std::function<void()> action) {
    std::shared_ptr<KeyDelivery> delivery = latestDelivery_.lock();
    if (!delivery) {
        action();
        return;
    }
    delivery->whenDecided(std::move(action));
}

PendingInsertionOperation FocusedTextInserter::replaceFocusedDraftAndVerify(const std::string& text,
                                                                            const Application& application,
                                                                            VerificationCompletion completion,
                                                                            TextEnds ends) {
    std::string trimmed = commonOpening(text, application);
    // An all-whitespace text was refused above either way.
    std::string written = ends == TextEnds::kept ? text : std::move(trimmed);
    auto delivery = newDelivery({});
    replaceFocusedDraftTrimmed(written, application, delivery);
    // How the field was written is known once the write has started.
    auto wait = [this] {
        return latestInsertionMethod_ == FocusedTextAccessMethod::keyboardInsert ? keyboardVerificationWait
                                                                                 : valueVerificationWait;
    };
    return verifyAfter(wait, application, written, delivery, false, std::move(completion));
}

PendingInsertionOperation FocusedTextInserter::replaceRecentInsertionAndVerify(const std::string& text,
                                                                               const Application& application,
                                                                               VerificationCompletion completion) {
    std::string trimmed = commonOpening(text, application);
    auto delivery = newDelivery({});
    replaceRecentInsertionTrimmed(trimmed, application, delivery);
    return verifyAfter([] { return recentInsertionVerificationWait; }, application, trimmed, delivery, true,
                       std::move(completion));
}

PendingInsertionOperation FocusedTextInserter::verifyAfter(std::function<double()> seconds,
                                                           const Application& application,
                                                           std::string expected, std::shared_ptr<KeyDelivery> delivery,
                                                           bool acceptSingleOccurrence,
                                                           VerificationCompletion completion) {
    auto state = std::make_shared<PendingInsertionOperation::State>();
    auto shared = std::make_shared<VerificationCompletion>(std::move(completion));
    // The state holds this closure, so it refers back to the state weakly.
    std::weak_ptr<PendingInsertionOperation::State> weakState = state;
    std::weak_ptr<KeyDelivery> weakDelivery = delivery;
    state->onCancel = [weakState, weakDelivery, shared] {
        if (auto owner = weakState.lock()) owner->finished = true;
        // A write still waiting for its turn at the pasteboard is not made at all.
        if (auto pending = weakDelivery.lock(); pending && !pending->started) pending->skipped = true;
        (*shared)(std::nullopt);
    };
    std::weak_ptr<bool> alive = alive_;
    auto readBack = [this, alive, state, shared, application, expected,
                     acceptSingleOccurrence](const std::shared_ptr<KeyDelivery>& started) {
        if (state->finished) return;
        state->finished = true;
        state->onCancel = nullptr;
        if (alive.expired()) return;
        // Keys withheld (another application came to the front, or the pasteboard could not be borrowed): the write
        // did not happen.
        if (started->skipped) {
            (*shared)(FocusedDraftWriteVerification::mismatched);
            return;
        }
        latestDraftReadMethod_.reset();
        readOffMainThread<std::optional<FocusedDraftSnapshot>>(
            [this, application] { return readFocusedDraft(application); },
            [this, shared, expected, acceptSingleOccurrence](std::optional<FocusedDraftSnapshot> snapshot) {
                noteDraftRead(snapshot);
                (*shared)(verification(snapshot, expected, acceptSingleOccurrence));
            });
    };
    // The wait is timed from the write's keys, which a write waiting for its turn sends later.
    // (The delivery is held weakly here: it keeps this action until it starts.)
    delivery->whenStarted([this, state, seconds, weakDelivery, readBack = std::move(readBack)] {
        auto started = weakDelivery.lock();
        if (state->finished || !started) return;
        state->wait = platform_.mainQueue.postAfter(seconds(), [readBack, started] { readBack(started); });
    });
    return PendingInsertionOperation(state);
}

} // namespace kestrova
