// Feeds arbitrary bytes, as a model answer and as a spoken transcript, to the rewriting text rules: the answer
// sanitizer, the fallback text, the answer checks, the prompt-injection guard, the timeout and the prompt builders.
// None may crash; the sanitized and fallback texts are trimmed, use plain line feeds and never lose a non-empty text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Rewriting/VoicePromptInjectionPolicy.h"
#include "KestrovaCore/Rewriting/VoiceQuickTranslatePolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteOutputSanitizer.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteTimeoutPolicy.h"
#include "KestrovaCore/Shared/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    using fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string sanitized = VoiceRewriteOutputSanitizer::sanitize(input);
    check(sanitized == text::trimmed(sanitized));
    check(sanitized.find('\r') == std::string::npos);

    const std::string fallback = VoiceRewriteFallbackPolicy::fallbackText(input);
    check(fallback == text::trimmed(fallback));
    check(fallback.find('\r') == std::string::npos);
    check(!fallback.empty() || sanitized.empty());

    const auto issue = VoiceRewriteQualityPolicy::qualityIssue(input, "selected_text_command",
                                                               VoiceOutputLanguage::english);
    check(issue.has_value() || !text::isBlank(input));
    (void)VoicePromptInjectionPolicy::shouldUseSafeFallback(input, input, "final_rewrite");

    const double seconds = VoiceRewriteTimeoutPolicy::timeoutSeconds(
        "final_rewrite", static_cast<int>(size), std::nullopt, static_cast<int>(text::graphemeCount(input)), input,
        VoiceRewriteStyle::standard, VoiceRewritePromptMode::full);
    check(seconds >= 6 && seconds <= 20);

    const auto context = VoiceRewritePromptPolicy::emptyContext();
    const auto plan = VoiceRewritePromptPolicy::promptPlan(input, VoiceOutputLanguage::english,
                                                           VoiceRewriteStyle::standard, &context);
    check(plan.mode == VoiceRewritePromptMode::full);
    const auto quick = VoiceRewritePromptPolicy::quickShortcutCommandPromptPlan(
        input, VoiceShortcutQuickCommand::quickTranslate, nullptr, VoiceQuickTranslatePromptPass::primary);
    check(quick.tier == VoiceRewritePromptTier::clean);
    const auto profile = VoiceQuickTranslatePolicy::profile(input, context);
    (void)VoiceQuickTranslatePolicy::shouldRetryForIdentityOutput(input, sanitized, profile);
    return 0;
}
