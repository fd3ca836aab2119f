// The writing half of FocusedTextInserter: paste at the caret, whole-draft replacement (value attribute, or
// select-all and paste for Electron-like targets and fields that refuse the value), replacement of our last paste
// (undo, then paste), and the verified variants that read the field back.
#include "KestrovaHost/Insertion/FocusedTextInserter.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"
#include "KestrovaCore/Insertion/VoiceInsertedOutputLanguageSwapPolicy.h"
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"

namespace kestrova {

namespace {

constexpr KeyCode keyV = 9;
constexpr KeyCode keyA = 0;
constexpr KeyCode keyZ = 6;

constexpr double keyboardVerificationWait = 0.42;
constexpr double valueVerificationWait = 0.12;
constexpr double recentInsertionVerificationWait = 0.48;

} // namespace

std::string FocusedTextInserter::commonOpening(const std::string& text, const Application& application) {
    platform_.activator.activate(application);
    std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::emptyText);
    if (!platform_.accessibility.isProcessTrusted()) {
        requestAccessibilityPermission();
        throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::accessibilityPermissionRequired);
    }
    return trimmed;
}

void FocusedTextInserter::activateTarget(const Application& application) {
    if (application) platform_.workspace.activate(*application);
}

void FocusedTextInserter::postCommandKey(KeyCode keyCode) {
    platform_.keyEventPoster.postKeyEvent(keyCode, true, eventflags::maskCommand);
    platform_.keyEventPoster.postKeyEvent(keyCode, false, eventflags::maskCommand);
}

void FocusedTextInserter::scheduleCommandKeys(const std::vector<std::pair<KeyCode, double>>& keys,
                                              const Application& application,
                                              const std::shared_ptr<KeyDelivery>& delivery) {
    // The keys are meant for the target (or, without one, for whatever is in front now); right before each press
    // the front process is checked again, so a switch meanwhile never sends our paste or undo elsewhere.
    std::optional<RunningApplication> target = application ? application : platform_.workspace.frontmostApplication();
    std::weak_ptr<bool> alive = alive_;
    for (const auto& [keyCode, delay] : keys) {
        platform_.mainQueue.postAfter(delay, [this, alive, keyCode, target, delivery] {
            if (alive.expired() || delivery->skipped) return;
            if (target) {
                auto front = platform_.workspace.frontmostApplication();
                if (!front || front->processIdentifier != target->processIdentifier) {
                    delivery->skipped = true;
                    diagnostics().logSimpleEvent("insertion_keys_skipped", "frontmost_application_changed",
                                                 target->localizedName, target->bundleIdentifier);
                    return;
                }
            }
            postCommandKey(keyCode);
        });
    }
}

void FocusedTextInserter::insert(const std::string& text, const Application& application) {
    std::string trimmed = commonOpening(text, application);
    latestInsertionMethod_ = FocusedTextAccessMethod::keyboardInsert;
    borrower_.lend(trimmed);
    activateTarget(application);
    scheduleCommandKeys({{keyV, pasteDelay}}, application, std::make_shared<KeyDelivery>());
    borrower_.scheduleRestore();
}

void FocusedTextInserter::replaceFocusedDraft(const std::string& text, const Application& application) {
    replaceFocusedDraftTrimmed(commonOpening(text, application), application);
}

std::shared_ptr<FocusedTextInserter::KeyDelivery> FocusedTextInserter::replaceFocusedDraftTrimmed(
    const std::string& trimmed, const Application& application) {
    activateTarget(application);
    if (!platform_.activator.isElectronLikeApp(application) && replaceFocusedDraftUsingAXValue(trimmed, application)) {
        latestInsertionMethod_ = FocusedTextAccessMethod::axSetValue;
        return std::make_shared<KeyDelivery>();
    }
    return replaceFocusedDraftUsingSelectAllAndPaste(trimmed, application);
}

std::shared_ptr<FocusedTextInserter::KeyDelivery> FocusedTextInserter::replaceFocusedDraftUsingSelectAllAndPaste(
    const std::string& trimmed, const Application& application) {
    borrower_.lend(trimmed);
    auto delivery = std::make_shared<KeyDelivery>();
    scheduleCommandKeys({{keyA, selectAllDelay}, {keyV, selectAllPasteDelay}}, application, delivery);
    latestInsertionMethod_ = FocusedTextAccessMethod::keyboardInsert;
    borrower_.scheduleRestore();
    return delivery;
}

bool FocusedTextInserter::replaceFocusedDraftUsingAXValue(const std::string& trimmed, const Application& application) {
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
    // Some fields move the caret again once they have taken the new value; one more move settles it.
    std::weak_ptr<bool> alive = alive_;
    platform_.mainQueue.postAfter(caretRepairDelay, [this, alive, element, text] {
        if (alive.expired()) return;
        setInsertionPointToEnd(element, text);
    });
}

bool FocusedTextInserter::setInsertionPointToEnd(const AccessibilityElement& element, const std::string& text) {
    auto settable = platform_.accessibility.isAttributeSettable(element, "AXSelectedTextRange");
    if (!settable || !*settable) return false;
    auto end = static_cast<std::int64_t>(text::toUTF16(text).size());
    return platform_.accessibility.setAttributeValue(element, "AXSelectedTextRange", AccessibilityValue(AXRange{end, 0}));
}

void FocusedTextInserter::replaceRecentInsertion(const std::string& text, const Application& application) {
    replaceRecentInsertionTrimmed(commonOpening(text, application), application);
}

std::shared_ptr<FocusedTextInserter::KeyDelivery> FocusedTextInserter::replaceRecentInsertionTrimmed(
    const std::string& trimmed, const Application& application) {
    // Command-Z takes back our last edit only when that edit was a keystroke the target recorded. A value written
    // through the attribute is not in the target's undo history, so undo would take back the user's own last edit;
    // the value is written again instead.
    if (latestInsertionMethod_ != FocusedTextAccessMethod::keyboardInsert) {
        return replaceFocusedDraftTrimmed(trimmed, application);
    }
    borrower_.lend(trimmed);
    activateTarget(application);
    auto delivery = std::make_shared<KeyDelivery>();
    scheduleCommandKeys({{keyZ, undoDelay}, {keyV, undoPasteDelay}}, application, delivery);
    latestInsertionMethod_ = FocusedTextAccessMethod::keyboardInsert;
    borrower_.scheduleRestore();
    return delivery;
}

PendingInsertionOperation FocusedTextInserter::replaceFocusedDraftAndVerify(const std::string& text,
                                                                            const Application& application,
                                                                            VerificationCompletion completion,
                                                                            TextEnds ends) {
    std::string trimmed = commonOpening(text, application);
    // An all-whitespace text was refused above either way.
    std::string written = ends == TextEnds::kept ? text : std::move(trimmed);
    auto delivery = replaceFocusedDraftTrimmed(written, application);
    double wait = latestInsertionMethod_ == FocusedTextAccessMethod::keyboardInsert ? keyboardVerificationWait
                                                                                     : valueVerificationWait;
    return verifyAfter(wait, application, written, delivery, false, std::move(completion));
}

PendingInsertionOperation FocusedTextInserter::replaceRecentInsertionAndVerify(const std::string& text,
                                                                               const Application& application,
                                                                               VerificationCompletion completion) {
    std::string trimmed = commonOpening(text, application);
    auto delivery = replaceRecentInsertionTrimmed(trimmed, application);
    return verifyAfter(recentInsertionVerificationWait, application, trimmed, delivery, true, std::move(completion));
}

PendingInsertionOperation FocusedTextInserter::verifyAfter(double seconds, const Application& application,
                                                           std::string expected, std::shared_ptr<KeyDelivery> delivery,
                                                           bool acceptSingleOccurrence,
                                                           VerificationCompletion completion) {
    auto state = std::make_shared<PendingInsertionOperation::State>();
    auto shared = std::make_shared<VerificationCompletion>(std::move(completion));
    // The state holds this closure, so it refers back to the state weakly.
    std::weak_ptr<PendingInsertionOperation::State> weakState = state;
    state->onCancel = [weakState, shared] {
        if (auto owner = weakState.lock()) owner->finished = true;
        (*shared)(std::nullopt);
    };
    std::weak_ptr<bool> alive = alive_;
    state->wait = platform_.mainQueue.postAfter(seconds, [this, alive, state, shared, application, expected, delivery,
                                                          acceptSingleOccurrence] {
        if (state->finished) return;
        state->finished = true;
        state->onCancel = nullptr;
        if (alive.expired()) return;
        // Keys withheld because another application came to the front: the write did not happen.
        if (delivery->skipped) {
            (*shared)(FocusedDraftWriteVerification::mismatched);
            return;
        }
        auto snapshot = focusedDraftSnapshotResult(application);
        if (!snapshot) {
            (*shared)(FocusedDraftWriteVerification::unavailable);
            return;
        }
        using Swap = VoiceInsertedOutputLanguageSwapPolicy;
        if (Swap::normalizedDraft(snapshot->text) == Swap::normalizedDraft(expected)) {
            (*shared)(FocusedDraftWriteVerification::matched);
            return;
        }
        if (acceptSingleOccurrence && VoiceInsertedTextProjection::make(snapshot->text, expected)) {
            (*shared)(FocusedDraftWriteVerification::matched);
            return;
        }
        (*shared)(FocusedDraftWriteVerification::mismatched);
    });
    return PendingInsertionOperation(state);
}

} // namespace kestrova
