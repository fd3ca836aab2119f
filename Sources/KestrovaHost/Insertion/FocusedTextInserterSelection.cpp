// Selected text for the contextual actions, cheapest source first: the focus chain's attributes, a bounded scan of
// the front application's window trees, the selected-text service, and finally a copy probe (Command-C with a
// sentinel on the pasteboard, which is put back at once). Also the frame of the input box a reply will go into.
#include "KestrovaHost/Insertion/FocusedTextInserter.h"

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"

namespace kestrova {

namespace {

// Bounds on the window walk. The node count covers all roots of one detection together, not each
// root afresh. The time budget is in the unit of clock.uptime() and starts before the focus chain
// is read, so a slow chain leaves less time for the windows.
constexpr int scanNodeLimit = 700;
constexpr double scanTimeBudget = 0.25;
// Virtual key code sent with Command to ask the target for a copy.
constexpr KeyCode keyC = 8;

// Shared by the focus chain pass and the recursive scan of one detection. The chain pass touches
// only sawSelectionSignal; visited grows only in the scan.
struct ScanState {
    int visited = 0;
    double startedAt = 0;
    bool didTimeOut = false;
    // Set once an element reports a selected length above zero, even if its text is never read or
    // it is skipped as editable. finishProbe later uses it to tell a failed read from no
    // selection.
    bool sawSelectionSignal = false;
};

// Tries the plain attribute, then the main range, then the range list, and takes the first that
// gives non-blank text. The list's pieces are joined by line breaks, so "alpha" and "beta" come
// back as "alpha\nbeta". The result is untrimmed; callers trim it.
std::optional<std::string> selectedText(const insertion::AccessibilityReader& reader, const AccessibilityElement& element) {
    if (auto selected = reader.stringAttribute("AXSelectedText", element); selected && !text::isBlank(*selected)) {
        return selected;
    }
    // A main range that reads as nothing usable does not end the search: the range list may hold more.
    if (auto range = reader.rangeAttribute("AXSelectedTextRange", element); range && range->length > 0) {
        if (auto ranged = reader.stringForRange(*range, element); ranged && !text::isBlank(*ranged)) return ranged;
    }
    std::vector<std::string> pieces;
    for (const AccessibilityValue& member : reader.arrayAttribute("AXSelectedTextRanges", element)) {
        const auto* range = member.get<AXRange>();
        // Members that hold some other kind of value are passed over rather than ending the
        // search.
        if (!range) continue;
        if (auto ranged = reader.stringForRange(*range, element); ranged && !text::isBlank(*ranged)) {
            pieces.push_back(*ranged);
        }
    }
    if (pieces.empty()) return std::nullopt;
    return text::join(pieces, "\n");
}

// Smallest rectangle around the selected ranges whose bounds can be read. The main range may
// appear again in the list, which does no harm because a union with the same rectangle changes
// nothing. Spans of x 10 to 50 and 40 to 90 give 10 to 90.
std::optional<AXRect> unionBoundsForSelectedText(const insertion::AccessibilityReader& reader,
                                                 const AccessibilityElement& element) {
    std::vector<AXRect> rectangles;
    if (auto range = reader.rangeAttribute("AXSelectedTextRange", element); range && range->length > 0) {
        if (auto bounds = reader.boundsForRange(*range, element)) rectangles.push_back(*bounds);
    }
    for (const AccessibilityValue& member : reader.arrayAttribute("AXSelectedTextRanges", element)) {
        const auto* range = member.get<AXRange>();
        // An empty range is only a caret position; its bounds would stretch the union to a place
        // where nothing is selected.
        if (!range || range->length <= 0) continue;
        if (auto bounds = reader.boundsForRange(*range, element)) rectangles.push_back(*bounds);
    }
    if (rectangles.empty()) return std::nullopt;
    // Seeded with a real rectangle, since starting from a default one could pull the origin into
    // the union.
    AXRect united = rectangles.front();
    for (const AXRect& rectangle : rectangles) united = united.united(rectangle);
    return united;
}

// The focus chain, then the focused window and every window of the application; roots may repeat.
std::vector<AccessibilityElement> selectionSearchRoots(const insertion::AccessibilityReader& reader,
                                                       const std::vector<AccessibilityElement>& chain,
                                                       const std::optional<RunningApplication>& application) {
    // Order matters because the scan stops at its first hit: elements nearest the focus come
    // first, then the focused window, then the rest. A repeated root is walked again and uses up
    // the node limit again.
    std::vector<AccessibilityElement> roots = chain;
    if (auto applicationNode = reader.applicationElement(application)) {
        if (auto window = reader.elementAttribute("AXFocusedWindow", *applicationNode)) roots.push_back(*window);
        for (const AccessibilityElement& window : reader.elementArrayAttribute("AXWindows", *applicationNode)) {
            roots.push_back(window);
        }
    }
    return roots;
}

} // namespace

// Two passes over accessibility data: the focus chain, then a depth-first walk from the search
// roots. includeEditableSelection lets the chain pass accept text selected in an editable element;
// the walk refuses such text in either case, and the flag there decides only whether an editable
// root is entered.
SelectedTextQuestionDetection FocusedTextInserter::accessibilityDetection(const Application& application,
                                                                          bool includeEditableSelection) const {
    ScanState scan;
    scan.startedAt = platform_.clock.uptime();
    auto anchorFor = [&](const AccessibilityElement& element) {
        // The best anchor is the selection itself, then the element's frame, then the pointer, so
        // a context found here has some place to attach to.
        if (auto bounds = unionBoundsForSelectedText(reader_, element)) return *bounds;
        if (auto frame = reader_.sizableFrame(element)) return *frame;
        return pointerAnchor();
    };

    SelectedTextQuestionDetection detection;
    std::vector<AccessibilityElement> chain = reader_.focusChain(application);
    detection.focusedChainCount = static_cast<int>(chain.size());
    for (const AccessibilityElement& element : chain) {
        // Recorded before the editable check below, so a selection in a skipped field still counts
        // as a signal.
        if (reader_.selectedTextLength(element) > 0) scan.sawSelectionSignal = true;
        if (!includeEditableSelection && reader_.isEditable(element)) continue;
        if (auto found = selectedText(reader_, element)) {
            detection.context = SelectedTextContext{text::trimmed(*found), anchorFor(element)};
            detection.source = "focused_chain";
            detection.didSeeAXSelectionSignal = true;
            return detection;
        }
    }

    std::vector<AccessibilityElement> roots = selectionSearchRoots(reader_, chain, application);
    detection.searchRootCount = static_cast<int>(roots.size());
    detection.didUseRecursiveScan = true;

    // A std::function because the lambda calls itself by name. It captures locals by reference and
    // must not outlive this call.
    std::function<std::optional<SelectedTextContext>(const AccessibilityElement&)> nonEditableSelectedTextContext =
        [&](const AccessibilityElement& element) -> std::optional<SelectedTextContext> {
        // Reaching the node limit does not set didTimeOut, so a scan ended this way is reported as
        // "not_found", not "timed_out".
        if (scan.visited >= scanNodeLimit) return std::nullopt;
        // Checked between nodes, so one slow attribute read can run past the budget before the
        // scan notices.
        if (platform_.clock.uptime() - scan.startedAt >= scanTimeBudget) {
            scan.didTimeOut = true;
            return std::nullopt;
        }
        ++scan.visited;
        if (reader_.selectedTextLength(element) > 0) scan.sawSelectionSignal = true;
        // An element with a settable value is treated like an editable one. Its own selection is
        // refused, but its children are still visited below.
        if (!reader_.isEditable(element) && !reader_.isValueSettable(element)) {
            if (auto found = selectedText(reader_, element); found && !text::isBlank(*found)) {
                return SelectedTextContext{text::trimmed(*found), anchorFor(element)};
            }
        }
        for (const AccessibilityElement& child : reader_.elementArrayAttribute("AXChildren", element)) {
            if (auto found = nonEditableSelectedTextContext(child)) return found;
            // Without this, the remaining siblings at every level would still be tried after the
            // time ran out.
            if (scan.didTimeOut) break;
        }
        return std::nullopt;
    };

    for (const AccessibilityElement& root : roots) {
        if (!includeEditableSelection && reader_.isEditable(root)) continue;
        if (auto found = nonEditableSelectedTextContext(root)) {
            detection.context = std::move(found);
            detection.source = "non_editable_scan";
            break;
        }
        if (scan.didTimeOut) {
            detection.source = "timed_out";
            break;
        }
    }
    if (detection.source.empty()) detection.source = "not_found";
    // Provisional when nothing was found: the selected-text service or the copy probe may still
    // change it.
    detection.shouldFallbackToMouseContext = !detection.context;
    detection.scannedNodeCount = scan.visited;
    // Finding text proves a selection even if no element reported a length for it.
    detection.didSeeAXSelectionSignal = detection.context ? true : scan.sawSelectionSignal;
    return detection;
}

PendingInsertionOperation FocusedTextInserter::selectedTextQuestionDetection(const Application& application,
                                                                             DetectionCompletion completion) {
    // Selections in editable fields are left out of the accessibility search here; the quick
    // shortcut variant lets them in.
    return detect(application, false, std::move(completion));
}

PendingInsertionOperation FocusedTextInserter::selectedTextQuestionDetectionForQuickShortcut(
    const Application& application, DetectionCompletion completion) {
    return detect(application, true, std::move(completion));
}

// Starts the search and returns a handle on the same state the later steps update, so a cancel
// through the handle reaches the copy probe's wait.
PendingInsertionOperation FocusedTextInserter::detect(const Application& application, bool includeEditableSelection,
                                                      DetectionCompletion completion) {
    auto operation = std::make_shared<PendingInsertionOperation::State>();
    // The accessibility search and the trust question, off the main thread when they may wait on an application.
    using Searched = std::pair<SelectedTextQuestionDetection, bool>;
    readOffMainThread<Searched>(
        [this, application, includeEditableSelection] {
            platform_.activator.activate(application);
            SelectedTextQuestionDetection found = accessibilityDetection(application, includeEditableSelection);
            // The trust question is asked only if no text was found, since found text already
            // shows that accessibility reads work. It must be settled before found is moved from
            // in the next line.
            const bool trusted = found.context || platform_.accessibility.isProcessTrusted();
            return Searched{std::move(found), trusted};
        },
        [this, application, operation, completion = std::move(completion)](Searched searched) mutable {
            detectBeyondAccessibility(application, std::move(searched.first), searched.second, operation,
                                      std::move(completion));
        });
    return PendingInsertionOperation(operation);
}

void FocusedTextInserter::detectBeyondAccessibility(const Application& application,
                                                    SelectedTextQuestionDetection accessibility, bool trusted,
                                                    const std::shared_ptr<PendingInsertionOperation::State>& operation,
                                                    DetectionCompletion completion) {
    // With text in hand there is nothing left to look for; without trust, neither the service nor
    // the copy probe is tried. The completion is posted, so it runs from the main queue and not
    // inside this call.
    if (accessibility.context || !trusted) {
        operation->finished = true;
        platform_.mainQueue.post([completion = std::move(completion), accessibility] { completion(accessibility); });
        return;
    }
    // The answer may come after this inserter is destroyed. The weak flag is tested before any
    // member is touched, and a late answer is then dropped without calling the completion.
    std::weak_ptr<bool> alive = alive_;
    platform_.selectedTextRetriever.currentSelection(
        [this, alive, application, accessibility, operation, completion = std::move(completion)](
            SelectedTextRetrieval retrieval) mutable {
            if (alive.expired()) return;
            // A failure, a missing text and a blank one all become the empty string, and all three
            // lead on to the copy probe.
            std::string found = retrieval.failed || !retrieval.text ? std::string() : text::trimmed(*retrieval.text);
            if (!found.empty()) {
                operation->finished = true;
                SelectedTextQuestionDetection detection = accessibility;
                // This route never borrowed the pasteboard, so its timing, change and restore
                // fields stay unset. The character count is still filled, with the length of the
                // service's trimmed text.
                detection.clipboardDurationMs.reset();
                detection.clipboardDidChange.reset();
                detection.clipboardRestoreSucceeded.reset();
                detection.clipboardTextCharacters = static_cast<int>(text::graphemeCount(found));
                // The service's answer is used for its text alone, with no element to measure, so
                // the pointer serves as the anchor.
                detection.context = SelectedTextContext{found, pointerAnchor()};
                detection.source = "selected_text_service";
                detection.shouldFallbackToMouseContext = false;
                completion(detection);
                return;
            }
            selectedTextQuestionDetectionUsingClipboardFallback(application, accessibility, operation, std::move(completion));
        });
}

void FocusedTextInserter::selectedTextQuestionDetectionUsingClipboardFallback(const Application& application, SelectedTextQuestionDetection accessibility,
                                            const std::shared_ptr<PendingInsertionOperation::State>& operation,
                                            DetectionCompletion completion) {
    // Shared because both the cancel handler and the closure waiting for its turn need the
    // completion, and only one of them is to call it.
    auto shared = std::make_shared<DetectionCompletion>(std::move(completion));
    if (borrower_.isFree(PasteboardBorrower::Use::probe)) {
        probeWithClipboard(application, accessibility, operation, shared);
        return;
    }
    // Another borrowing holds the pasteboard (a paste whose keys or restore are still due, or another probe): this
    // probe waits for its turn, and a cancel meanwhile ends it with what accessibility found.
    std::weak_ptr<PendingInsertionOperation::State> weakOperation = operation;
    // The operation owns this closure, so a strong reference back would keep both alive for good.
    // Setting finished makes the queued turn below return without probing.
    operation->onCancel = [weakOperation, accessibility, shared] {
        if (auto owner = weakOperation.lock()) owner->finished = true;
        (*shared)(accessibility);
    };
    std::weak_ptr<bool> alive = alive_;
    borrower_.waitForTurn(PasteboardBorrower::Use::probe, [this, alive, application, accessibility, operation, shared] {
        // finished here means a cancel has already delivered the result; going on would complete
        // twice.
        if (alive.expired() || operation->finished) return;
        // The waiting handler must go before the probe starts, or a cancel would report the
        // accessibility result while the probe was still to report its own.
        operation->onCancel = nullptr;
        probeWithClipboard(application, accessibility, operation, shared);
    });
}

void FocusedTextInserter::probeWithClipboard(const Application& application,
                                             const SelectedTextQuestionDetection& accessibility,
                                             const std::shared_ptr<PendingInsertionOperation::State>& operation,
                                             const std::shared_ptr<DetectionCompletion>& completion) {
    // Taken before the snapshot, so the reported duration covers saving, waiting, reading and
    // restoring, but not the time spent queueing for a turn.
    double startedAt = platform_.mainQueue.uptime();
    std::weak_ptr<bool> alive = alive_;
    borrower_.beginProbe([this, alive, application, accessibility, operation, completion,
                          startedAt](std::optional<PasteboardSnapshot> saved) {
        if (alive.expired()) return;
        // A pasteboard whose items cannot be read whole is left alone: no selection can be learnt from it.
        if (!saved) {
            // The accessibility result passes through unchanged. It has no context at this point,
            // so it already asks for the mouse fallback.
            operation->finished = true;
            (*completion)(accessibility);
            return;
        }
        copySelectionWithClipboard(application, accessibility, operation, completion, startedAt);
    });
}

void FocusedTextInserter::copySelectionWithClipboard(const Application& application,
                                                     const SelectedTextQuestionDetection& accessibility,
                                                     const std::shared_ptr<PendingInsertionOperation::State>& operation,
                                                     const std::shared_ptr<DetectionCompletion>& completion,
                                                     double startedAt) {
    // The fresh UUID makes the marker differ from anything the user could have selected, so
    // reading it back means no copied text arrived.
    std::string sentinel = "__KESTROVA_SELECTED_TEXT_PROBE__" + crypto::makeUUID() + "__";
    Pasteboard& pasteboard = platform_.pasteboard;
    pasteboard.clearContents();
    if (!pasteboard.setString(sentinel)) {
        // The user's items were just cleared; put them back before giving up.
        borrower_.endProbe();
        operation->finished = true;
        (*completion)(accessibility);
        return;
    }
    // Read after the sentinel is written, so our own clear and write are not mistaken for the
    // target's copy. If the count is 42 here and 42 later, nothing was copied; 43 means someone
    // wrote.
    std::int64_t countBefore = pasteboard.changeCount();
    activateTarget(application);
    auto front = platform_.workspace.frontmostApplication();
    // The keys go to whichever application is in front, so a named target must be confirmed there
    // first. If the front application is unknown or another one, the keys are skipped, yet the
    // probe runs on to its end so that the pasteboard is restored.
    if (!application || (front && front->processIdentifier == application->processIdentifier)) {
        postCommandKey(keyC);
    } else {
        diagnostics().logSimpleEvent("insertion_keys_skipped", "frontmost_application_changed",
                                     application->localizedName, application->bundleIdentifier);
    }

    // Held by pointer because the cancel handler and the timer share the same ending.
    auto finish = std::make_shared<std::function<void()>>();
    std::weak_ptr<bool> alive = alive_;
    // The operation holds the cancel closure, which holds this one: refer back to the operation weakly.
    std::weak_ptr<PendingInsertionOperation::State> weakOperation = operation;
    *finish = [this, alive, weakOperation, accessibility, sentinel, countBefore, startedAt, completion] {
        if (alive.expired()) return;
        // Set before the read begins, so a timer firing after a cancel sees it and does not run
        // the ending again.
        if (auto owner = weakOperation.lock()) owner->finished = true;
        // The copy's owner is the target, which may be slow to answer: its text is read off the main queue.
        borrower_.readString([this, alive, accessibility, sentinel, countBefore, startedAt,
                              completion](std::optional<std::string> copied) {
            if (alive.expired()) return;
            finishProbe(accessibility, sentinel, countBefore, startedAt, copied, completion);
        });
    };
    // A cancelled wait goes straight on to the read and the restore.
    operation->onCancel = [finish] { (*finish)(); };
    // A cancel may have come while the snapshot was being taken, before this handler existed. It
    // is honoured now, and the ending still runs to put the pasteboard back.
    if (operation->cancelRequested) {
        operation->onCancel = nullptr;
        (*finish)();
        return;
    }
    // The copy is carried out by another process, which needs time to answer the keys. The timer
    // keeps the operation alive until it has fired or been dropped.
    operation->wait = platform_.mainQueue.postAfter(probeWait, [operation, finish] {
        if (operation->finished) return;
        // Cleared before the ending runs, so a later cancel cannot start a second read and
        // restore.
        operation->onCancel = nullptr;
        (*finish)();
    });
}

// Puts the pasteboard back, then judges the copy from the change count, the text read and the
// accessibility signal, in that order, and completes once.
void FocusedTextInserter::finishProbe(const SelectedTextQuestionDetection& accessibility, const std::string& sentinel,
                                      std::int64_t countBefore, double startedAt,
                                      const std::optional<std::string>& copied,
                                      const std::shared_ptr<DetectionCompletion>& completion) {
    Pasteboard& board = platform_.pasteboard;
    std::optional<std::string> trimmedCopy;
    if (copied) trimmedCopy = text::trimmed(*copied);
    // Must come before endProbe: restoring writes to the pasteboard and would itself move the
    // count.
    std::int64_t countAfter = board.changeCount();
    bool restored = borrower_.endProbe();
    double durationMs = (platform_.mainQueue.uptime() - startedAt) * 1000.0;

    SelectedTextQuestionDetection detection = accessibility;
    bool changed = countAfter != countBefore;
    // An unchanged count means the sentinel is still there and the target copied nothing, whatever
    // text was read.
    if (!changed) {
        detection.shouldFallbackToMouseContext = true;
    } else if (trimmedCopy && !trimmedCopy->empty() && *trimmedCopy != sentinel) {
        // Reached only for text that is non-empty after trimming and is not the sentinel. The copy
        // says nothing of where the selection lies, so the pointer is the anchor.
        detection.context = SelectedTextContext{*trimmedCopy, pointerAnchor()};
        detection.source = "clipboard_copy";
        detection.shouldFallbackToMouseContext = false;
    } else if (accessibility.didSeeAXSelectionSignal) {
        // The pasteboard changed without giving usable text, though accessibility saw a selection.
        // This is reported as a failed read, and the mouse fallback is turned off because a
        // selection does exist.
        detection.source = "selection_read_failed";
        detection.shouldFallbackToMouseContext = false;
    } else {
        detection.shouldFallbackToMouseContext = true;
    }
    detection.clipboardDurationMs = durationMs;
    detection.clipboardDidChange = changed;
    // Counts the trimmed text that was read, whichever branch was taken, so it should be read
    // together with clipboardDidChange. It is unset if no string could be read.
    detection.clipboardTextCharacters =
        trimmedCopy ? std::optional<int>(static_cast<int>(text::graphemeCount(*trimmedCopy))) : std::nullopt;
    detection.clipboardRestoreSucceeded = restored;
    (*completion)(detection);
}

// Prefers the focus chain, taking its first editable element with a usable frame; an editable one
// without such a frame is passed over. Failing that, it uses the reader's bottom editable
// candidate, and returns nothing if there is none.
std::optional<AXRect> FocusedTextInserter::focusedInputFrame(const Application& application) {
    platform_.activator.activate(application);
    for (const AccessibilityElement& element : reader_.focusChain(application)) {
        if (!reader_.isEditable(element)) continue;
        if (auto frame = reader_.sizableFrame(element)) return frame;
    }
    if (auto candidate = reader_.bottomEditableInputCandidate(application)) return candidate->frame;
    return std::nullopt;
}

} // namespace kestrova
