// The record of the screen-reply log ("ScreenReply.jsonl"): one step of a screen capture or of a contextual answer.
// Builders stamp it with timestampText, fill the text fields with the full texts and then call applyPlaintextRule;
// counts, durations and geometry are written either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaHost/Shared/Internal/DiagnosticPoint.h"
#include "KestrovaHost/Shared/ScreenReplyCapturedLine.h"

namespace kestrova {

struct ScreenReplyDiagnosticRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    std::optional<json::JSON> jsonObject() const;
};

struct ScreenReplyDiagnosticEvent;
using ScreenReplyDiagnosticPoint = diagnostics::DiagnosticPoint<ScreenReplyDiagnosticEvent>;

struct ScreenReplyDiagnosticEvent {
    std::string timestamp;
    std::string captureID;
    std::string event;
    std::optional<std::string> interactionMode; // raw value of the contextual action, e.g. "held_context_question"
    std::optional<std::string> captureMode;     // "replyRegion" or "mouseRegion"
    std::optional<std::string> appName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> windowTitle;
    std::optional<std::int64_t> imageWidth;
    std::optional<std::int64_t> imageHeight;
    std::optional<ScreenReplyDiagnosticRect> windowBounds;
    std::optional<ScreenReplyDiagnosticRect> inputFrame;
    std::optional<ScreenReplyDiagnosticRect> replyRegion;
    std::optional<ScreenReplyDiagnosticPoint> mouseScreenLocation;
    std::optional<ScreenReplyDiagnosticPoint> mouseLocation;
    std::optional<ScreenReplyDiagnosticPoint> mouseImageLocation;
    std::optional<ScreenReplyDiagnosticRect> ocrCropRegion;
    std::optional<ScreenReplyDiagnosticRect> mouseRegion;
    std::optional<ScreenReplyDiagnosticRect> mouseRegionInScreen;
    std::optional<ScreenReplyDiagnosticRect> screenCaptureRegion;
    std::optional<double> captureDurationMs;
    std::optional<double> ocrDurationMs;
    std::optional<std::int64_t> lineCount;
    std::optional<std::int64_t> visibleTextCharacters;
    std::optional<std::int64_t> structuredMessagesCharacters;
    std::optional<std::string> visibleText;
    std::optional<std::string> structuredMessages;
    std::optional<std::vector<ScreenReplyCapturedLine>> lines;
    std::optional<std::string> contextSource;
    std::optional<std::int64_t> selectedTextCharacters;
    std::optional<std::string> selectedText;
    std::optional<std::int64_t> voiceInstructionCharacters;
    std::optional<std::string> voiceInstruction;
    std::optional<std::int64_t> replyCharacters;
    std::optional<std::string> replyPreview;
    std::optional<std::string> errorMessage;

    // Without plain-text consent the seven text fields and "lines" are removed. With it each text has its line
    // breaks normalised and, when longer than its limit (1,000 for windowTitle, replyPreview and errorMessage; 4,000
    // for selectedText and voiceInstruction; 12,000 for visibleText and structuredMessages), is cut to the limit
    // followed by "\n...[truncated]". Call once, after filling the fields with the full texts.
    void applyPlaintextRule(bool plaintextAllowed);

    // The "timestamp" text of a record built at `date`: ISO 8601 in UTC with whole seconds.
    static std::string timestampText(WallTime date);

    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova
