/*
 * Prepares a screen-reply record for the log and turns it into JSON. Control runs in two steps:
 * applyPlaintextRule rewrites the text fields in place, then jsonObject copies out whatever the
 * fields hold. The second step does not look at consent, so the first has to come before it.
 */
#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"

#include "KestrovaHost/Shared/DiagnosticText.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

// A default-built rectangle is written as four zeros, so an unknown one is shown by leaving the
// event's optional empty instead.
std::optional<json::JSON> ScreenReplyDiagnosticRect::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("x", x);
    object.set("y", y);
    object.set("width", width);
    object.set("height", height);
    return object.result();
}

void ScreenReplyDiagnosticEvent::applyPlaintextRule(bool plaintextAllowed) {
    static constexpr std::string_view marker = "\n...[truncated]";
    // Replaces the field with its gated form. With consent, a windowTitle of 1,200 characters
    // keeps its first 1,000 and gains the 15-character marker. The character counts are separate
    // fields and are not recomputed, so a count taken from the full text still holds after a cut.
    auto gate = [plaintextAllowed](std::optional<std::string>& field, std::size_t limit) {
        field = diagnostics::gatedCut(plaintextAllowed, field, limit, marker);
    };
    gate(windowTitle, 1000);
    gate(replyPreview, 1000);
    gate(errorMessage, 1000);
    gate(selectedText, 4000);
    gate(voiceInstruction, 4000);
    gate(visibleText, 12000);
    gate(structuredMessages, 12000);
    // The captured lines carry recognised text too, so they go as a whole without consent. With
    // consent they pass through uncut, unlike the gated texts.
    if (!plaintextAllowed) lines.reset();
}

std::string ScreenReplyDiagnosticEvent::timestampText(WallTime date) {
    return dates::iso8601(date);
}

// Keys are spelled out by hand: a field added to the struct reaches the log only when it is also
// set here.
std::optional<json::JSON> ScreenReplyDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("captureID", captureID);
    object.set("event", event);
    object.set("interactionMode", interactionMode);
    object.set("captureMode", captureMode);
    object.set("appName", appName);
    object.set("bundleIdentifier", bundleIdentifier);
    object.set("windowTitle", windowTitle);
    object.set("imageWidth", imageWidth);
    object.set("imageHeight", imageHeight);
    object.set("windowBounds", windowBounds);
    object.set("inputFrame", inputFrame);
    object.set("replyRegion", replyRegion);
    object.set("mouseScreenLocation", mouseScreenLocation);
    object.set("mouseLocation", mouseLocation);
    object.set("mouseImageLocation", mouseImageLocation);
    object.set("ocrCropRegion", ocrCropRegion);
    object.set("mouseRegion", mouseRegion);
    object.set("mouseRegionInScreen", mouseRegionInScreen);
    object.set("screenCaptureRegion", screenCaptureRegion);
    object.set("captureDurationMs", captureDurationMs);
    object.set("ocrDurationMs", ocrDurationMs);
    object.set("lineCount", lineCount);
    object.set("visibleTextCharacters", visibleTextCharacters);
    object.set("structuredMessagesCharacters", structuredMessagesCharacters);
    object.set("visibleText", visibleText);
    object.set("structuredMessages", structuredMessages);
    object.set("lines", lines);
    object.set("contextSource", contextSource);
    object.set("selectedTextCharacters", selectedTextCharacters);
    object.set("selectedText", selectedText);
    object.set("voiceInstructionCharacters", voiceInstructionCharacters);
    object.set("voiceInstruction", voiceInstruction);
    object.set("replyCharacters", replyCharacters);
    object.set("replyPreview", replyPreview);
    object.set("errorMessage", errorMessage);
    return object.result();
}

} // namespace kestrova
