/*
 * Turns values from the end of a dictation into flat log records without doing any input or
 * output. Each event builder stamps the time it is given, copies in the application's names when
 * there is one, and stores a text together with its character count. The full texts are filled in
 * first and the plain-text rule is applied as the last step, so a caller gets a record to which
 * its consent flag has already been applied. The discard reason is a plain string built apart from
 * these records.
 */
#include "KestrovaHost/Session/FinalTextDiagnostics.h"

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::session {

namespace {

// Without an application both fields keep the values the new event had.
void setApplication(ScreenReplyDiagnosticEvent& event, const std::optional<RunningApplication>& application) {
    if (!application) return;
    event.appName = application->localizedName;
    event.bundleIdentifier = application->bundleIdentifier;
}

} // namespace

ContinuousRewriteDiagnosticEvent continuousRewriteDecisionEvent(WallTime now,
                                                                const std::optional<RunningApplication>& application,
                                                                const FocusedDraftFacts& draft,
                                                                const std::string& finalText,
                                                                VoiceContinuousRewriteInsertionMode insertionMode,
                                                                bool plaintextAllowed) {
    ContinuousRewriteDiagnosticEvent event;
    event.timestamp = ContinuousRewriteDiagnosticEvent::timestampText(now);
    event.event = "decision";
    if (application) {
        event.appName = application->localizedName;
        event.bundleIdentifier = application->bundleIdentifier;
    }
    event.hasEditableSelection = draft.hasEditableSelection;
    // A missing draft and an empty one both count as 0; the preview below is copied as the
    // optional it is, so before the rule runs it still tells the two apart.
    event.focusedDraftCharacters = draft.focusedDraft ? text::characterCount(*draft.focusedDraft) : 0;
    event.focusedDraftTrusted = draft.focusedDraftTrusted;
    event.newTranscriptCharacters = text::characterCount(finalText);
    event.insertionMode = std::string(rawValue(insertionMode));
    if (draft.draftReadMethod) event.draftReadMethod = std::string(rawValue(*draft.draftReadMethod));
    event.focusedDraftPreview = draft.focusedDraft;
    event.newTranscriptPreview = finalText;
    event.readbackAvailable = false;
    // Has to follow the preview assignments: text stored after this call would enter the record
    // whatever the consent says.
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

ScreenReplyDiagnosticEvent instructionCapturedEvent(WallTime now, const std::string& captureID,
                                                    const std::optional<RunningApplication>& application,
                                                    const std::string& instruction, bool plaintextAllowed) {
    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(now);
    event.captureID = captureID;
    event.event = "context_question_instruction_captured";
    event.interactionMode = "mouse_context_question";
    setApplication(event, application);
    event.contextSource = "mouse_ocr";
    // Counted from the instruction as passed, with no trimming, so surrounding spaces add to the
    // number.
    event.voiceInstructionCharacters = text::characterCount(instruction);
    event.voiceInstruction = instruction;
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

// One builder serves the whole command: the step supplies the event name and the outcome, and the
// other fields are filled the same way for each step.
ScreenReplyDiagnosticEvent selectedTextCommandEvent(WallTime now, const SelectedTextCommandStep& step,
                                                    const std::string& captureID,
                                                    const std::optional<std::string>& interactionMode,
                                                    const std::optional<RunningApplication>& application,
                                                    const std::string& selectedText, const std::string& instruction,
                                                    bool plaintextAllowed) {
    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(now);
    event.captureID = captureID;
    event.event = step.event;
    event.interactionMode = interactionMode;
    setApplication(event, application);
    event.contextSource = "selected_text";
    event.selectedTextCharacters = text::characterCount(selectedText);
    event.selectedText = selectedText;
    event.voiceInstructionCharacters = text::characterCount(instruction);
    event.voiceInstruction = instruction;
    // An empty reply still counts as one: it is logged with 0 characters, whereas a step without a
    // reply leaves both fields untouched.
    if (step.reply) {
        event.replyCharacters = text::characterCount(*step.reply);
        event.replyPreview = step.reply;
    }
    event.errorMessage = step.errorMessage;
    event.applyPlaintextRule(plaintextAllowed);
    return event;
}

std::string qualityGateDiscardReason(const VoiceRewriteQualityGateDecision& decision) {
    // With no reason set the result is "quality_gate_rejected"; a reason that is set but empty
    // gives just "quality_gate_".
    return "quality_gate_" + decision.reason.value_or("rejected");
}

} // namespace kestrova::session
