// What the answers built on recognised screen text share: the diagnostic record of one of their steps, composed from
// the capture, and the crash report of a failed request under the answer's own category.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "KestrovaHost/ScreenContext/ScreenReplyCapturedContext.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova::session {

// The capture's identity, title, pointer geometry, line count, visible text and lines, with the step's name and the
// interaction mode; texts are full (the caller adds its own fields, then applies the plain-text rule).
ScreenReplyDiagnosticEvent capturedTextEvent(WallTime now, const std::string& name,
                                             const ScreenReplyCapturedContext& capture,
                                             const std::optional<std::string>& interactionMode);

// A reply or answer step: the capture fields above plus the input and reply regions, the structured messages and the
// instruction; then the reply or the error message, and the plain-text rule.
ScreenReplyDiagnosticEvent capturedTextAnswerEvent(WallTime now, const std::string& name,
                                                   const ScreenReplyCapturedContext& capture,
                                                   const std::optional<std::string>& interactionMode,
                                                   const std::string& instruction,
                                                   const std::optional<std::string>& reply,
                                                   const std::optional<std::string>& errorMessage,
                                                   bool plaintextAllowed);

// Hands the failure to the crash reporter; an error that is no std::exception is reported as "unknown error".
void captureContextualCrash(const std::exception_ptr& failure, const std::string& category,
                            const std::map<std::string, std::string>& state);

} // namespace kestrova::session
