// Callback-style operations the session awaits inside its main-thread tasks: a diagnostics record handed to its
// logger (resumes once the line is written or dropped), the speculative rewriter's reconcile answer and the quick
// command's selection read. None can be cancelled; all always answer, so the awaiting task resumes and then tests
// its own cancellation.
#pragma once

#include <memory>
#include <string>

#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteManager.h"
#include "KestrovaHost/Insertion/FocusedTextInserter.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova::session {

Task<void> appendAndWait(ScreenReplyDiagnosticsLogger& logger, ScreenReplyDiagnosticEvent event);

Task<VoiceSpeculativeRewriteReconciler::Decision> reconcile(std::shared_ptr<VoiceSpeculativeRewriteManager> manager,
                                                            std::string finalText);

// The quick command's read of the selection (editable selections count). The read always answers.
Task<SelectedTextQuestionDetection> quickShortcutSelection(FocusedTextInserter& inserter,
                                                           std::optional<RunningApplication> application);

} // namespace kestrova::session
