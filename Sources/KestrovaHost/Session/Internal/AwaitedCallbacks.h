// Callback-style operations the session awaits inside its main-thread tasks: a diagnostics record handed to its
// logger (resumes once the line is written or dropped) and the speculative rewriter's reconcile answer. Neither can
// be cancelled; both always answer, so the awaiting task resumes and then tests its own cancellation.
#pragma once

#include <memory>
#include <string>

#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteManager.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova::session {

Task<void> appendAndWait(ScreenReplyDiagnosticsLogger& logger, ScreenReplyDiagnosticEvent event);

Task<VoiceSpeculativeRewriteReconciler::Decision> reconcile(std::shared_ptr<VoiceSpeculativeRewriteManager> manager,
                                                            std::string finalText);

} // namespace kestrova::session
