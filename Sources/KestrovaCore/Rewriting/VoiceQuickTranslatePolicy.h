// The rules of the quick translation that the double-press quick command runs on captured text: the direction, short
// term or passage, the register and output form the prompt asks for, and when an answer that merely repeats the
// source is retried.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "KestrovaCore/Rewriting/VoiceAppWorkflow.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

class VoiceRewriteContext;

enum class VoiceQuickTranslateContentKind { termLike, passage };

template <>
struct RawValues<VoiceQuickTranslateContentKind> {
    static constexpr std::array<RawValueCase<VoiceQuickTranslateContentKind>, 2> cases{{
        {VoiceQuickTranslateContentKind::termLike, "termLike"},
        {VoiceQuickTranslateContentKind::passage, "passage"},
    }};
};

// `identityRetry` is the second request, after an answer that only repeated the source.
enum class VoiceQuickTranslatePromptPass { primary, identityRetry };

template <>
struct RawValues<VoiceQuickTranslatePromptPass> {
    static constexpr std::array<RawValueCase<VoiceQuickTranslatePromptPass>, 2> cases{{
        {VoiceQuickTranslatePromptPass::primary, "primary"},
        {VoiceQuickTranslatePromptPass::identityRetry, "identityRetry"},
    }};
};

struct VoiceQuickTranslateProfile {
    // English when the source holds a Han character, otherwise Simplified Chinese.
    VoiceOutputLanguage targetLanguage = VoiceOutputLanguage::simplifiedChinese;
    VoiceQuickTranslateContentKind contentKind = VoiceQuickTranslateContentKind::passage;
    // The workflow of the application the text came from.
    VoiceAppWorkflow workflow;

    bool operator==(const VoiceQuickTranslateProfile&) const = default;
};

// Pure apart from the process-wide workflow hook that profile() may call; any thread.
struct VoiceQuickTranslatePolicy {
    static constexpr double temperature = 0.05;

    // A term is at most 48 characters, holds no sentence or clause mark (line feed, 。！？.!?，,) and splits into at
    // most six words at white space, "/", "-" and "_". An empty text is a passage into Simplified Chinese.
    static VoiceQuickTranslateProfile profile(std::string_view sourceText, const VoiceRewriteContext& context);
    static std::string_view workflowRegisterInstruction(const VoiceQuickTranslateProfile& profile);
    static std::string_view outputFormInstruction(const VoiceQuickTranslateProfile& profile);
    // Only a term is retried, when the answer equals the source after trimming surrounding quotes and brackets,
    // collapsing white space and lower-casing.
    static bool shouldRetryForIdentityOutput(std::string_view sourceText, std::string_view outputText,
                                             const VoiceQuickTranslateProfile& profile);
};

} // namespace kestrova
