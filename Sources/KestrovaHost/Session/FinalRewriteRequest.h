// What the final rewrite task of a dictation copies from the session when it starts, so that later changes of the
// session (a new dictation, a changed language) do not reach the task. Main queue only.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Insertion/SelectedTextQuestionDetection.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova {

struct FinalRewriteRequest {
    // With a non-empty text the task answers a command on the selection instead of rewriting dictation.
    std::optional<SelectedTextContext> selectedTextContext;
    std::optional<RunningApplication> targetApplication;
    // The trimmed final transcript (the spoken instruction on the selected-text branch).
    std::string finalText;
    VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
    VoiceRewriteStyle style = VoiceRewriteStyle::standard;
    VoiceRewriteContext context;
    // The analytics feature of the session.
    std::string featureName;
    VoiceContinuousRewriteDecision decision;

    bool hasSelectedText() const { return selectedTextContext && !selectedTextContext->text.empty(); }
};

} // namespace kestrova
