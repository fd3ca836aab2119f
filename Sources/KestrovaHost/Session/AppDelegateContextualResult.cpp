// Every answer that is shown rather than typed ends here: the contextual part of the session is closed, so the next
// gesture starts from a clean state, and the overlay shows the answer beside its anchor.
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

void AppDelegate::showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect) {
    // Resolved before the session's anchor is cleared below.
    const ScreenRect anchor = anchorRect ? *anchorRect
                              : state_.contextQuestionAnchorRectForCurrentSession
                                  ? *state_.contextQuestionAnchorRectForCurrentSession
                                  : ScreenRect::at(insertionDesktop_->mouseLocation(), ScreenSize{});

    state_.outputLanguageForCurrentSession.reset();
    captionPanel().setSessionOutputLanguage(state_.selectedOutputLanguage);

    state_.selectedTextContextForCurrentSession.reset();
    state_.forgetFocusedFieldContext();
    state_.latestRecoverableASRText.reset();
    state_.pendingFailedTranscriptionRetry.reset();
    state_.insertedTextPreview.reset();

    state_.forgetContextQuestion();
    state_.forgetHeldContextQuestion();
    state_.isQuickShortcutCommandSession = false;

    if (state_.contextCaptureTask) state_.contextCaptureTask->cancel();
    state_.contextCaptureTask.reset();
    state_.isRewritingCurrentSession = false;
    // Normally the caller is that very task, which ends by itself right after this call: cancelling it here would
    // cancel the caller.
    state_.rewriteTask.reset();

    // A region selection still open ends; its highlight stays beside the answer until the answer is dismissed.
    (void)ocrRegionDragController_.stop();
    captionPanel().showContextualResult(text, anchor);
    refreshMenuState();
}

} // namespace kestrova
