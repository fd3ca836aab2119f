// The one service that reads and writes the focused text field of the front application: the dictation-start
// snapshot, fresh draft reads, previews, rewrite contexts, element signatures and emptiness (reading); selected text
// with an anchor and the input frame (selection); paste, whole-draft replacement and replacement of our last
// insertion, plain and verified (writing). Writes and the copy probe borrow the pasteboard through one
// PasteboardBorrower, taking turns, and send keys only to the application they were meant for.
//
// Threads: captureTranscriptionSessionContext, readFocusedDraft, focusedTextPreview, focusedElementSignature,
// focusedWindowTitle and focusedEditableIsEmpty may run on any thread; everything else runs on the main queue.
// Asynchronous operations complete on the main queue. Given an accessibility queue, the reads of the asynchronous
// operations (the verified writes' read-back, the selection's accessibility search, the asynchronous draft read,
// trusted-draft facts and trust checks) and the accessibility calls of every write (activation, trust, terminal and
// empty-field checks, value writes and caret moves) run there, so the main thread never waits on a frozen
// application for them; a write then goes on (or is withheld) once they answered.
// Secure (password) fields are unreadable: the platform never answers their text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Insertion/FocusedTextAccess.h"
#include "KestrovaCore/Insertion/SelectedTextQuestionDetection.h"
#include "KestrovaCore/Insertion/TerminalInputPolicy.h"
#include "KestrovaHost/Insertion/AccessibilityActivator.h"
#include "KestrovaHost/Insertion/Internal/AccessibilityReader.h"
#include "KestrovaHost/Insertion/PasteboardBorrower.h"
#include "KestrovaHost/Insertion/PendingInsertionOperation.h"
#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"
#include "KestrovaPlatform/Accessibility/SelectedTextRetriever.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Keyboard/KeyEventPoster.h"
#include "KestrovaPlatform/Pasteboard/Pasteboard.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Workspace/Workspace.h"

namespace kestrova {

class ContinuousRewriteDiagnosticsLogger;

// What the inserter drives; every reference must outlive it.
struct FocusedTextInserterPlatform {
    AccessibilityAPI& accessibility;
    Pasteboard& pasteboard;
    KeyEventPoster& keyEventPoster;
    Workspace& workspace;
    SelectedTextRetriever& selectedTextRetriever;
    WorkspaceURLOpener& urlOpener;
    MainQueue& mainQueue;
    AccessibilityActivator& activator;
    // The pointer in window-system coordinates (origin bottom left, y upward).
    std::function<ScreenPoint()> pointerLocation;
    // Times the bounded tree walks.
    const Clock& clock = systemClock();
    // Where skipped key presses are logged; none means the process-wide continuous-rewrite log.
    ContinuousRewriteDiagnosticsLogger* diagnostics = nullptr;
    // Where the accessibility reads of main-thread callers run, one at a time, when the desktop's calls wait on other
    // applications; none: in the caller (a desktop that answers at once).
    std::shared_ptr<SerialQueue> accessibilityQueue;
};

class FocusedTextInserter {
public:
    using Application = std::optional<RunningApplication>;
    // None when the operation was cancelled during its wait (the write itself was already made).
    using VerificationCompletion = std::function<void(std::optional<FocusedDraftWriteVerification>)>;
    using DetectionCompletion = std::function<void(SelectedTextQuestionDetection)>;
    // What became of a write, once known: its text reached the target (a value write, or a paste the target
    // fetched); it was pasted where the pasteboard cannot tell whether the target fetched it; or it did not land
    // (its keys were withheld, or the target never fetched the paste before the user's items went back). Text typed
    // into a terminal as key presses is sent but never verified: nothing reads a terminal's line back.
    enum class WriteOutcome { landed, sentUnverified, notLanded };
    using WriteOutcomeHandler = std::function<void(WriteOutcome)>;
    // Whether a whole-draft write drops the text's leading and trailing whitespace and line breaks (every write
    // does by default) or keeps them: a field rebuilt around a replaced segment keeps the user's own spacing.
    enum class TextEnds { trimmed, kept };

    static constexpr double pasteDelay = 0.08;
    static constexpr double selectAllDelay = 0.03;
    static constexpr double selectAllPasteDelay = 0.12;
    static constexpr double undoDelay = 0.03;
    static constexpr double undoPasteDelay = 0.15;
    static constexpr double caretRepairDelay = 0.03;
    static constexpr double probeWait = 0.16;

    explicit FocusedTextInserter(FocusedTextInserterPlatform platform);
    ~FocusedTextInserter();
    FocusedTextInserter(const FocusedTextInserter&) = delete;
    FocusedTextInserter& operator=(const FocusedTextInserter&) = delete;

    // Reading. The caller activates the application before the session snapshot.
    TranscriptionSessionAXSnapshot captureTranscriptionSessionContext(const Application& application,
                                                                      const VoicePersonalDictionary& personalDictionary,
                                                                      bool selectedTextMode) const;
    // Sets latestDraftReadMethod (none when nothing was found).
    std::optional<FocusedDraftSnapshot> focusedDraftSnapshotResult(const Application& application);
    // The same read without touching the inserter's state (any thread); noteDraftRead then records its method.
    std::optional<FocusedDraftSnapshot> readFocusedDraft(const Application& application) const;
    void noteDraftRead(const std::optional<FocusedDraftSnapshot>& snapshot);
    // The queue the reads of main-thread callers run on; none when they run in the caller.
    const std::shared_ptr<SerialQueue>& accessibilityQueue() const { return accessibilityQueue_; }
    // `read` (a call of this inserter's) made safe to queue there by others: once the inserter is being destroyed it
    // answers `gone` without calling; the destructor waits for a read under way.
    template <typename T>
    std::function<T()> whileAlive(std::function<T()> read, T gone = T()) const {
        std::weak_ptr<bool> alive = alive_;
        return [alive, read = std::move(read), gone = std::move(gone)] { return alive.expired() ? gone : read(); };
    }
    // The focused window's title and the focused element's signature (what a trusted-draft record keeps), read on
    // the accessibility queue and handed to `completion` on the main queue; at once without a queue.
    void readTrustedDraftFacts(const Application& application,
                               std::function<void(std::optional<std::string> title,
                                                  std::optional<std::string> signature)> completion);
    // "" for an empty field, none when no field was found.
    std::optional<std::string> focusedTextPreview(const Application& application);
    VoiceRewriteContext rewriteContext(const Application& application, bool selectedTextMode,
                                       const VoicePersonalDictionary& personalDictionary);
    // "h<hash>|r:<role>|sr:<subrole>|id:<identifier>|p:<x>,<y>|s:<w>x<h>" with the parts that exist.
    std::optional<std::string> focusedElementSignature(const Application& application) const;
    std::optional<std::string> focusedWindowTitle(const Application& application) const;
    // None when no element of the focus chain is editable.
    std::optional<bool> focusedEditableIsEmpty(const Application& application) const;
    // Whether trusted, checked on the accessibility queue (at once without one); when not, the system prompt shows
    // and the privacy pane opens 0.2 s after the answer. `completion`, when given, is answered on the main queue.
    void requestAccessibilityPermission(std::function<void(bool trusted)> completion);
    // Whether trusted, checked on the accessibility queue (at once without one) and answered on the main queue; no
    // prompt.
    void checkAccessibilityTrust(std::function<void(bool trusted)> completion);

    std::optional<FocusedTextAccessMethod> latestDraftReadMethod() const { return latestDraftReadMethod_; }
    std::optional<FocusedTextAccessMethod> latestInsertionMethod() const { return latestInsertionMethod_; }
    // Whether the last write typed its text into a terminal as key presses: sent, and never verifiable.
    bool latestInsertionWasTyped() const { return latestInsertionWasTyped_; }

    // Selection. The question ignores selections inside editable fields; the quick command counts them.
    PendingInsertionOperation selectedTextQuestionDetection(const Application& application,
                                                            DetectionCompletion completion);
    PendingInsertionOperation selectedTextQuestionDetectionForQuickShortcut(const Application& application,
                                                                            DetectionCompletion completion);
    // Accessibility coordinates.
    std::optional<AXRect> focusedInputFrame(const Application& application);

    // Writing. Each throws FocusedTextInsertionError (empty text, no permission, pasteboard refused or unreadable)
    // before anything is scheduled; success means the keys are scheduled, not that the target accepted them. A
    // pasteboard whose items cannot be read is never overwritten: a field that takes a value is written that way
    // where that means the same (a whole-draft replacement, or a paste into an empty field); otherwise the write
    // fails. A pasted write that finds another borrowing of the pasteboard in progress (a copy probe, or a paste
    // whose keys are still due), or a pasteboard that reads on a thread of its own (the X11 clipboard: the read
    // never waits on the main queue), is scheduled and succeeds; should the pasteboard then be unusable, its keys
    // are withheld (a verified write then reports a mismatch). `onOutcome` (when given, and the write did not
    // throw) learns on the main queue what became of the write.
    void insert(const std::string& text, const Application& application, WriteOutcomeHandler onOutcome = {});
    void replaceFocusedDraft(const std::string& text, const Application& application,
                             WriteOutcomeHandler onOutcome = {});
    // Undo, then paste, when our last write was a paste; otherwise (a value write, or no write yet) the field's
    // value is replaced as replaceFocusedDraft does.
    void replaceRecentInsertion(const std::string& text, const Application& application,
                                WriteOutcomeHandler onOutcome = {});
    PendingInsertionOperation replaceFocusedDraftAndVerify(const std::string& text, const Application& application,
                                                           VerificationCompletion completion,
                                                           TextEnds ends = TextEnds::trimmed);
    PendingInsertionOperation replaceRecentInsertionAndVerify(const std::string& text, const Application& application,
                                                              VerificationCompletion completion);
    // Runs `action` once the latest write knows how it writes (its accessibility calls answered: a value written,
    // a paste on its way, or the write withheld): at once when it does, or with no write yet. On the real desktop a
    // write first asks the accessibility queue; elsewhere this is within the write's call.
    void whenLatestWriteDecided(std::function<void()> action);
    // Puts a pending pasteboard restore into effect at once (quitting).
    void restorePasteboardNow() { borrower_.restoreNow(); }

private:
    // One write's keys. A pasted write that waits for its turn at the pasteboard starts later: what must be timed
    // from its keys (the read-back) waits for the start.
    struct KeyDelivery {
        bool skipped = false;
        bool started = false;
        bool decided = false;
        std::vector<std::function<void()>> onStart;
        std::vector<std::function<void()>> onDecided;
        std::optional<WriteOutcome> outcome;
        WriteOutcomeHandler onOutcome;

        void whenStarted(std::function<void()> action);
        void markStarted();
        void whenDecided(std::function<void()> action);
        void markDecided();
        // The first report counts; a handler set later still gets it.
        void report(WriteOutcome result);
        void whenSettled(WriteOutcomeHandler handler);
    };
    // A key of a write, pressed `delay` seconds after the write begins, with `flags` (Command alone, or with Shift
    // for a terminal's paste).
    struct PlannedKey {
        KeyCode keyCode;
        double delay;
        EventFlags flags = eventflags::maskCommand;
    };
    using KeyPlan = std::vector<PlannedKey>;

    // A value write in place of a paste the pasteboard cannot make: `write` makes it (accessibility calls only, on
    // the accessibility queue when there is one) and says whether it did; `written` then records it on the main
    // queue.
    struct ValueFallback {
        std::function<bool()> write;
        std::function<void()> written;
    };

    // Writing helpers. The activation write, the trust check, the terminal check, the empty-field check and value
    // writes (with their caret moves) wait on other applications: given an accessibility queue they run there and the
    // write goes on on the main queue once they answered; without one they run in the call.
    std::string commonOpening(const std::string& text, const Application& application);
    // The delivery of a write that starts now: the latest write from here on.
    std::shared_ptr<KeyDelivery> newDelivery(WriteOutcomeHandler onOutcome);
    // Runs the trust check and then `read` off the main thread, then `then` with read's answer on the main queue.
    // Without a queue both run in the call and errors (no permission, a refused pasteboard) reach the caller; after a
    // queue's answer they withhold the write instead, and `delivery` reports it not landed.
    template <typename T>
    void afterAccessibility(const Application& application, const std::shared_ptr<KeyDelivery>& delivery,
                            std::function<T()> read, std::function<void(T)> then);
    // `afterLastKey` runs once the last key was posted or withheld.
    void scheduleCommandKeys(const KeyPlan& keys, const Application& application,
                             const std::shared_ptr<KeyDelivery>& delivery, std::function<void()> afterLastKey = {});
    // Borrows the pasteboard for `text` and schedules `keys` (timed from the borrowing): now when the pasteboard is
    // free, errors then reaching the caller; else on the write's turn, once the borrowing that holds it has put the
    // user's items back. A pasteboard whose items cannot be read is left alone: `valueFallback` (when given) may
    // write the field instead; otherwise the write fails (now: pasteboardWriteFailed; on a later turn: its keys are
    // withheld). A write cancelled before its turn is withheld too.
    void pasteOnTurn(const std::string& text, KeyPlan keys, const Application& application, bool activate,
                     const std::shared_ptr<KeyDelivery>& delivery, ValueFallback valueFallback = {});
    void startPaste(const KeyPlan& keys, const Application& application, bool activate,
                    const std::shared_ptr<KeyDelivery>& delivery);
    // A borrowing that answered after pasteOnTurn returned (or a value fallback that waits on the target): the paste
    // starts, the value fallback writes, or the keys are withheld.
    void finishLatePaste(PasteboardBorrower::Lending lending, const KeyPlan& keys, const Application& application,
                         bool activate, const std::shared_ptr<KeyDelivery>& delivery,
                         const ValueFallback& valueFallback);
    // The value write in place of a paste at the caret, where that means the same: an empty field (or one showing
    // only its placeholder) that takes a value. Accessibility calls only.
    bool writeIntoEmptyField(const std::string& trimmed, const Application& application);
    void postCommandKey(KeyCode keyCode, EventFlags flags = eventflags::maskCommand);
    // How a terminal of an unknown name takes a paste at the caret, as its focused element says. Accessibility calls
    // only.
    TerminalInput focusedElementTerminalInput(const RunningApplication& target) const;
    // A terminal that pastes only the primary selection: the text is typed as key presses once the target is in
    // front (pasteDelay after the call), and reported sent but unverified (nothing can read it back).
    void typeIntoTerminal(const std::string& text, const Application& application,
                          const std::shared_ptr<KeyDelivery>& delivery);
    void activateTarget(const Application& application);
    void replaceFocusedDraftTrimmed(const std::string& trimmed, const Application& application,
                                    const std::shared_ptr<KeyDelivery>& delivery);
    void replaceFocusedDraftUsingSelectAllAndPaste(const std::string& trimmed, const Application& application,
                                                   bool electronLike, const std::shared_ptr<KeyDelivery>& delivery);
    // Sets the focused value-settable element's value and moves the caret to its end. Accessibility calls only.
    bool writeValue(const std::string& trimmed, const Application& application);
    bool setInsertionPointToEnd(const AccessibilityElement& element, const std::string& text);
    void repairInsertionPointToEndOnce(const AccessibilityElement& element, const std::string& text);
    void replaceRecentInsertionTrimmed(const std::string& trimmed, const Application& application,
                                       const std::shared_ptr<KeyDelivery>& delivery);
    // The wait is asked once the write has started: a value write reads back sooner than a paste.
    PendingInsertionOperation verifyAfter(std::function<double()> seconds, const Application& application,
                                          std::string expected, std::shared_ptr<KeyDelivery> delivery,
                                          bool acceptSingleOccurrence, VerificationCompletion completion);
    // Opens the privacy pane 0.2 s from now (the permission request's follow-up).
    void openAccessibilityPrivacyPaneLater();
    ContinuousRewriteDiagnosticsLogger& diagnostics() const;

    // Selection helpers.
    SelectedTextQuestionDetection accessibilityDetection(const Application& application,
                                                         bool includeEditableSelection) const;
    PendingInsertionOperation detect(const Application& application, bool includeEditableSelection,
                                     DetectionCompletion completion);
    // Once the accessibility search has answered: its find, or the selected-text service, then the copy probe.
    void detectBeyondAccessibility(const Application& application, SelectedTextQuestionDetection accessibility,
                                   bool trusted, const std::shared_ptr<PendingInsertionOperation::State>& operation,
                                   DetectionCompletion completion);
    void selectedTextQuestionDetectionUsingClipboardFallback(const Application& application, SelectedTextQuestionDetection accessibility,
                           const std::shared_ptr<PendingInsertionOperation::State>& operation,
                           DetectionCompletion completion);
    // The copy probe itself, once it has its turn at the pasteboard.
    void probeWithClipboard(const Application& application, const SelectedTextQuestionDetection& accessibility,
                            const std::shared_ptr<PendingInsertionOperation::State>& operation,
                            const std::shared_ptr<DetectionCompletion>& completion);
    // Once the probe saved the user's items: the sentinel, Command-C, the wait, then the read.
    void copySelectionWithClipboard(const Application& application, const SelectedTextQuestionDetection& accessibility,
                                    const std::shared_ptr<PendingInsertionOperation::State>& operation,
                                    const std::shared_ptr<DetectionCompletion>& completion, double startedAt);
    void finishProbe(const SelectedTextQuestionDetection& accessibility, const std::string& sentinel,
                     std::int64_t countBefore, double startedAt, const std::optional<std::string>& copied,
                     const std::shared_ptr<DetectionCompletion>& completion);
    AXRect pointerAnchor() const;

    // Runs `read` (accessibility reads only, no state of the inserter) on the accessibility queue and `done` with its
    // answer on the main queue, unless the inserter is gone by then; both at once without a queue.
    template <typename T>
    void readOffMainThread(std::function<T()> read, std::function<void(T)> done) {
        if (!accessibilityQueue_) {
            done(read());
            return;
        }
        std::weak_ptr<bool> alive = alive_;
        MainQueue* queue = &platform_.mainQueue;
        accessibilityQueue_->async([alive, queue, read = std::move(read), done = std::move(done)] {
            if (alive.expired()) return;
            auto answer = std::make_shared<T>(read());
            queue->post([alive, answer, done] {
                if (!alive.expired()) done(std::move(*answer));
            });
        });
    }

    FocusedTextInserterPlatform platform_;
    insertion::AccessibilityReader reader_;
    PasteboardBorrower borrower_;
    std::optional<FocusedTextAccessMethod> latestDraftReadMethod_;
    std::optional<FocusedTextAccessMethod> latestInsertionMethod_;
    bool latestInsertionWasTyped_ = false;
    std::weak_ptr<KeyDelivery> latestDelivery_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Others may hold the queue too (awaited reads): the destructor ends `alive_` and waits for the queue, so no read
    // of this inserter runs once it is gone.
    std::shared_ptr<SerialQueue> accessibilityQueue_;
};

} // namespace kestrova
