// The rewrite policies the chat-completion client consults (output cleaning, fallback, prompt-injection guard,
// quality gate, time budget, prompts, translation and quick-translate checks), as one injectable set, so the
// client is tested with plain functions and wired to the shared policies in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Rewriting/VoiceQuickTranslatePolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPlan.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptTier.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"

namespace kestrova {

struct RewriteQualityDecision {
    bool accepted = true;
    std::optional<std::string> reason;
};

struct RewriteTimeoutInputs {
    std::string operation;
    std::int64_t promptCharacters = 0;
    std::optional<std::int64_t> selectedTextCharacters;
    std::optional<std::int64_t> sourceTextCharacters;
    std::optional<std::string> sourceText;
    VoiceRewriteStyle style = VoiceRewriteStyle::standard;
    VoiceRewritePromptMode promptMode = VoiceRewritePromptMode::full;
};

struct DeepSeekRewritePolicies {
    // The output sanitiser: markers, fences and prompt echoes removed; empty when nothing usable is left.
    std::function<std::string(const std::string& output)> sanitize;
    // The transcript cleaned without a model.
    std::function<std::string(const std::string& transcript)> fallbackText;
    std::function<bool(const std::optional<std::string>& sourceText, const std::string& output,
                       const std::string& operation)>
        shouldUseSafeFallback;
    // True when `text` is not in `target`.
    std::function<bool(const std::string& text, VoiceOutputLanguage target)> requiresTranslation;
    // The rewrite quality gate; `translationTarget` is set for the translation mode, absent for a same-language
    // rewrite.
    std::function<RewriteQualityDecision(const std::string& source, const std::string& candidate,
                                         const VoicePersonalDictionary& dictionary,
                                         std::optional<VoiceOutputLanguage> translationTarget)>
        qualityGate;
    std::function<std::optional<std::string>(const std::string& output, const std::string& operation,
                                             VoiceOutputLanguage outputLanguage)>
        qualityIssue;
    std::function<double(const RewriteTimeoutInputs&)> timeoutSeconds;

    std::function<VoiceRewritePromptPlan(const std::string& transcript, VoiceOutputLanguage, VoiceRewriteStyle,
                                         const VoiceRewriteContext&, std::optional<VoiceRewritePromptTier> forcedTier)>
        dictationPromptPlan;
    std::function<VoiceRewritePromptPlan(const std::string& source, VoiceOutputLanguage target, bool strictRetry)>
        insertedOutputTranslationPromptPlan;
    // None accepts the translation; a reason asks for the strict retry.
    std::function<std::optional<std::string>(const std::string& source, const std::string& candidate,
                                             VoiceOutputLanguage target, const VoicePersonalDictionary& dictionary)>
        evaluateTranslation;

    std::function<VoiceRewritePromptPlan(const std::string& source, VoiceShortcutQuickCommand,
                                         const VoiceRewriteContext&, VoiceQuickTranslatePromptPass)>
        quickShortcutCommandPromptPlan;
    std::function<std::optional<VoiceOutputLanguage>(const std::string& text)> dominantLanguage;
    // The quick-translate profile's target language, and whether an answer that repeats the source gets the retry.
    std::function<VoiceOutputLanguage(const std::string& source, const VoiceRewriteContext&)> quickTranslateTarget;
    std::function<bool(const std::string& source, const std::string& output, const VoiceRewriteContext&)>
        shouldRetryForIdentityOutput;

    // The shared policies of the rewriting area, every member set.
    static DeepSeekRewritePolicies standard();
    // The names of members that are not set; empty when the set is complete.
    std::vector<std::string> missingMembers() const;
};

} // namespace kestrova
