/*
 * Builds records of steps that answer from captured screen text, and reports their failures. The
 * answer record starts as the basic capture record and gains the regions, the structured messages,
 * the instruction and the outcome before the plain-text rule is applied. The basic record is
 * returned with its texts in full, so whoever uses it directly has to apply that rule after the
 * last text is set. Optional geometry stays absent in the record when the capture has none.
 */
#include "KestrovaHost/Session/Internal/CapturedTextEvents.h"

#include <cmath>
#include <stdexcept>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"

namespace kestrova::session {

namespace {

// Origin as stored, extents never negative.
ScreenReplyDiagnosticRect diagnosticRect(const ScreenRect& rect) {
    // Only the sign of the extents goes: {100, 20, -40, 10} is recorded as {100, 20, 40, 10}, with
    // the origin not moved to the other edge.
    return {rect.x, rect.y, std::fabs(rect.width), std::fabs(rect.height)};
}

std::optional<ScreenReplyDiagnosticRect> diagnosticRect(const std::optional<ScreenRect>& rect) {
    if (!rect) return std::nullopt;
    return diagnosticRect(*rect);
}

} // namespace

ScreenReplyDiagnosticEvent capturedTextEvent(WallTime now, const std::string& name,
                                             const ScreenReplyCapturedContext& capture,
                                             const std::optional<std::string>& interactionMode) {
    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(now);
    event.captureID = capture.captureID;
    event.event = name;
    event.interactionMode = interactionMode;
    event.captureMode = std::string(rawValue(capture.captureMode));
    event.appName = capture.appName;
    event.bundleIdentifier = capture.bundleIdentifier;
    event.windowTitle = capture.windowTitle;
    if (capture.mouseLocationInWindow) {
        event.mouseLocation = ScreenReplyDiagnosticPoint{capture.mouseLocationInWindow->x,
                                                         capture.mouseLocationInWindow->y};
    }
    event.mouseRegion = diagnosticRect(capture.mouseRegionInWindow);
    event.mouseRegionInScreen = diagnosticRect(capture.mouseRegionInScreen);
    event.lineCount = capture.lineCount;
    event.visibleTextCharacters = text::characterCount(capture.visibleText);
    event.visibleText = capture.visibleText;
    event.lines = capture.lines;
    return event;
}

ScreenReplyDiagnosticEvent capturedTextAnswerEvent(WallTime now, const std::string& name,
                                                   const ScreenReplyCapturedContext& capture,
                                                   const std::optional<std::string>& interactionMode,
                                                   const std::string& instruction,
                                                   const std::optional<std::string>& reply,
                                                   const std::optional<std::string>& errorMessage,
                                                   bool plaintextAllowed) {
    // Starts from the unfiltered basic record, so the rule at the end runs on its visible text and
    // lines too.
    ScreenReplyDiagnosticEvent event = capturedTextEvent(now, name, capture, interactionMode);
    event.inputFrame = diagnosticRect(capture.inputFrameInWindow);
    event.replyRegion = diagnosticRect(capture.replyRegionInWindow);
    event.structuredMessagesCharacters = text::characterCount(capture.structuredMessages);
    event.structuredMessages = capture.structuredMessages;
    event.voiceInstructionCharacters = text::characterCount(instruction);
    event.voiceInstruction = instruction;
    // Reply and error are independent: neither, either or both may be passed, and an empty reply
    // is logged with 0 characters.
    if (reply) {
        event.replyCharacters = text::characterCount(*reply);
        event.replyPreview = reply;
    }
    event.errorMessage = errorMessage;
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

// The pointer must hold an exception: rethrowing a null exception_ptr is undefined behaviour.
void captureContextualCrash(const std::exception_ptr& failure, const std::string& category,
                            const std::map<std::string, std::string>& state) {
    try {
        // Rethrowing gives access to the stored object and its type; the handlers below catch it
        // again, so the original failure does not travel on to the caller.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        KestrovaCrashReporter::capture(error, category, state);
    } catch (...) {
        KestrovaCrashReporter::capture(std::runtime_error("unknown error"), category, state);
    }
}

} // namespace kestrova::session
