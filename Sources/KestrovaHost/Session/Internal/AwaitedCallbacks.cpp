/*
 * Wraps three callback interfaces as coroutines. Each builds a start function that receives a
 * completion callback, hands it to awaitCallback and suspends until that callback delivers the
 * result. The start function owns the arguments it passes on, but the logger and the inserter are
 * held by reference and must outlive the wait.
 */
#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"

#include <functional>
#include <optional>

#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova::session {

Task<void> appendAndWait(ScreenReplyDiagnosticsLogger& logger, ScreenReplyDiagnosticEvent event) {
    // The event is moved out of the closure when it runs, so the start function is good for one
    // call only.
    std::function<void(std::function<void(bool)>)> start = [&logger, event = std::move(event)](
                                                               std::function<void(bool)> done) mutable {
        // The logger's completion carries no value, so a fixed true serves as the result and is
        // dropped below.
        logger.log(std::move(event), [done = std::move(done)] { done(true); });
    };
    Task<bool> appending = awaitCallback<bool>(std::move(start));
    (void)co_await std::move(appending);
}

Task<VoiceSpeculativeRewriteReconciler::Decision> reconcile(std::shared_ptr<VoiceSpeculativeRewriteManager> manager,
                                                            std::string finalText) {
    using Decision = VoiceSpeculativeRewriteReconciler::Decision;
    // The closure shares ownership of the manager, so it does not depend on the caller's own
    // reference.
    std::function<void(std::function<void(Decision)>)> start = [manager, text = std::move(finalText)](
                                                                   std::function<void(Decision)> done) mutable {
        manager->reconcile(std::move(text), std::move(done));
    };
    Task<Decision> reconciling = awaitCallback<Decision>(std::move(start));
    co_return co_await std::move(reconciling);
}

Task<SelectedTextQuestionDetection> quickShortcutSelection(FocusedTextInserter& inserter,
                                                           std::optional<RunningApplication> application) {
    std::function<void(std::function<void(SelectedTextQuestionDetection)>)> start =
        [&inserter, target = std::move(application)](std::function<void(SelectedTextQuestionDetection)> done) mutable {
            (void)inserter.selectedTextQuestionDetectionForQuickShortcut(target, std::move(done));
        };
    Task<SelectedTextQuestionDetection> reading = awaitCallback<SelectedTextQuestionDetection>(std::move(start));
    co_return co_await std::move(reading);
}

} // namespace kestrova::session
