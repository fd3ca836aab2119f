// The diagnostic records the end of a dictation writes: the continuous-rewrite "decision", the spoken question of a
// mouse-context capture, the three steps of a command on selected text, and the reason a speculative rewrite is
// discarded by the quality gate. Pure builders: the caller passes the time, the session's values and the plain-text
// consent, and hands the record to its logger.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Insertion/FocusedTextAccess.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticEvent.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova::session {

// The session's view of the focused field when the final text was taken.
struct FocusedDraftFacts {
    bool hasEditableSelection = false;
    std::optional<std::string> focusedDraft;
    bool focusedDraftTrusted = false;
    std::optional<FocusedTextAccessMethod> draftReadMethod;
};

// "decision": the insertion mode chosen for the final text; previews only with plain-text consent.
ContinuousRewriteDiagnosticEvent continuousRewriteDecisionEvent(WallTime now,
                                                                const std::optional<RunningApplication>& application,
                                                                const FocusedDraftFacts& draft,
                                                                const std::string& finalText,
                                                                VoiceContinuousRewriteInsertionMode insertionMode,
                                                                bool plaintextAllowed);

// "context_question_instruction_captured": the spoken question of a mouse-context capture.
ScreenReplyDiagnosticEvent instructionCapturedEvent(WallTime now, const std::string& captureID,
                                                    const std::optional<RunningApplication>& application,
                                                    const std::string& instruction, bool plaintextAllowed);

// One step of a command on selected text: "context_question_generating", "context_question_succeeded" (with the
// reply) or "context_question_failed" (with the error's description). Counts are of the untrimmed texts.
struct SelectedTextCommandStep {
    std::string event;
    std::optional<std::string> reply;
    std::optional<std::string> errorMessage;
};
ScreenReplyDiagnosticEvent selectedTextCommandEvent(WallTime now, const SelectedTextCommandStep& step,
                                                    const std::string& captureID,
                                                    const std::optional<std::string>& interactionMode,
                                                    const std::optional<RunningApplication>& application,
                                                    const std::string& selectedText, const std::string& instruction,
                                                    bool plaintextAllowed);

// "quality_gate_" followed by the gate's reason, or "rejected" when it gives none.
std::string qualityGateDiscardReason(const VoiceRewriteQualityGateDecision& decision);

} // namespace kestrova::session
