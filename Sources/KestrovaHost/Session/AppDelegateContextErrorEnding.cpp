// The ending of a contextual question that failed: the whole contextual session is cleared and abandoned, and one
// error status tells the user why, in the words of the flow that owned the session.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"
#include "KestrovaHost/Session/Internal/ErrorStatus.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/CrashReporting/PlatformError.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {

namespace {

using session::cancelAndClear;

// The error's number, whatever kind of error carries it; none when it carries none.
std::optional<long long> errorCode(const std::exception& error) {
    // The first cast that matches wins, so an error that fits more than one of these types reports
    // the number of the earliest one tested.
    if (const auto* url = dynamic_cast<const URLError*>(&error)) return url->rawCode();
    if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) return platform->code();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().value();
    return std::nullopt;
}

// Only the text is lowercased, on its own copy, so the part must be passed in lowercase or it can
// never match. "Request Timed Out" becomes "request timed out" and then contains "timed out".
bool containsIgnoringCase(std::string text, std::string_view part) {
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find(part) != std::string::npos;
}

} // namespace

// An exception_ptr can't be inspected directly, so the error is rethrown and caught here. No
// error, or one not derived from std::exception, counts as no timeout.
bool AppDelegate::isContextAnswerTimeout(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        // An error without a number yields nullopt, which equals no number, so it goes on to the
        // wording check below.
        if (errorCode(caught) == static_cast<long long>(URLError::Code::timedOut)) return true;
        return containsIgnoringCase(caught.what(), "timed out") ||
               containsIgnoringCase(rewriting::errorMessage(error), "timed out");
    } catch (...) {
        return false;
    }
}

// Picks the status text in two steps: a capture error with its own wording returns at once, and
// everything else is sorted into timeout or general failure. A null error with the held mode
// therefore gives statusAnswerFailed.
VoiceInterfaceStringKey AppDelegate::contextQuestionErrorKey(const std::exception_ptr& error,
                                                             std::optional<ContextCaptureInteractionMode> mode) {
    using Key = VoiceInterfaceStringKey;
    // An empty mode compares unequal, so a session without a mode gets the mouse wording.
    const bool held = mode == ContextCaptureInteractionMode::heldContextQuestion;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ScreenReplyCaptureError& capture) {
            switch (capture.errorCase()) {
            case ScreenReplyCaptureError::Case::screenRecordingPermissionRequired:
                return Key::statusNeedScreenRecordingShort;
            case ScreenReplyCaptureError::Case::noRecognizedText: return Key::statusNoRecognizedTextShort;
            case ScreenReplyCaptureError::Case::noMouseRegionText:
                return held ? Key::statusNoBoxedText : Key::statusNoMouseRegionTextShort;
            // Other capture errors leave the switch and still go through the timeout check below,
            // as do errors of other types swallowed by the catch-all.
            default: break;
            }
        } catch (...) {
        }
    }
    if (isContextAnswerTimeout(error)) return held ? Key::statusAnswerTimedOut : Key::statusMouseAnswerTimedOut;
    return held ? Key::statusAnswerFailed : Key::statusMouseAnswerFailed;
}

void AppDelegate::finishContextQuestionWithError(const std::exception_ptr& error) {
    // Copied before the session state is cleared, because the wording chosen further down depends
    // on which flow was running.
    const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;

    // The flags change before the tasks and the transcription are cancelled, so code that reads
    // them in response to a cancel already finds the session ended.
    state_.isCurrentSessionCancelled = true;
    state_.didInsertCurrentSession = true;
    state_.isRetryingASRConnection = false;
    state_.isRewritingCurrentSession = false;
    state_.isScreenReplyInstructionSession = false;
    state_.isQuickShortcutCommandSession = false;

    state_.selectedTextContextForCurrentSession.reset();
    state_.forgetFocusedFieldContext();
    state_.screenReplyCapturedContextForCurrentSession.reset();
    state_.pendingScreenReplyVoiceInstruction.reset();
    state_.forgetHeldContextQuestion();
    state_.forgetContextQuestion();

    cancelAndClear(state_.contextCaptureTask);
    // This path cancels the rewrite, while showContextualResult only drops the handle because its
    // caller is normally that task.
    cancelAndClear(state_.rewriteTask);
    state_.forgetActiveVoiceSession();

    transcriptionService()->cancel();
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();

    const VoiceInterfaceStringKey key = contextQuestionErrorKey(error, mode);
    // Access is requested only for the permission error, since the && stops at any other key. The
    // privacy pane opens only if that request returns false; the status is shown either way.
    if (key == VoiceInterfaceStringKey::statusNeedScreenRecordingShort && !requestScreenRecordingAccess()) {
        openScreenRecordingPrivacyPane();
    }
    captionPanel().showStatus(sessionText(key), true, session::errorStatusSeconds, std::nullopt);
    refreshMenuState();
}

// A platform without a screen capture service also gives false, which the error ending treats like
// a refusal.
bool AppDelegate::requestScreenRecordingAccess() {
    return platform_.screenCapture && platform_.screenCapture->requestScreenCaptureAccess();
}

bool AppDelegate::hasScreenRecordingAccess() const {
    return platform_.screenCapture && platform_.screenCapture->preflightScreenCaptureAccess();
}

// Uses the platform's own URL opener when there is one and the process-wide opener otherwise.
void AppDelegate::openScreenRecordingPrivacyPane() {
    SystemPermissionRequester::openFirstAvailableURL(SystemPermissionRequester::screenRecordingPrivacyPaneURLs(),
                                                     platform_.urlOpener ? *platform_.urlOpener
                                                                         : *processWorkspaceURLOpener());
}

} // namespace kestrova
