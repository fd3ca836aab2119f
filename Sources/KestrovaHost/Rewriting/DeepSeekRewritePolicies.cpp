/*
 * Builds the complete set of policy callbacks by binding each one to a static function of the
 * rewriting policy classes, and reports which callbacks of a given set are empty. The bound
 * lambdas capture nothing, so a set can be copied freely and carries no state between calls. Some
 * only forward their arguments; others adapt them first, narrowing counts, borrowing strings as
 * views or choosing a mode. A set put together by hand is best passed through missingMembers()
 * before use, because calling an empty std::function throws std::bad_function_call.
 */
#include "KestrovaHost/Rewriting/DeepSeekRewritePolicies.h"

#include <algorithm>
#include <limits>

#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"
#include "KestrovaCore/Rewriting/VoicePromptInjectionPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteOutputSanitizer.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteTimeoutPolicy.h"

namespace kestrova {

namespace {

// Converts a 64-bit count to int by clamping it into 0 up to the largest int, since a plain cast
// could turn a huge count into a negative one. With a 32-bit int, 3,000,000,000 becomes
// 2,147,483,647 and -5 becomes 0. An absent count stays absent, so "unknown" is not confused with
// zero.
std::optional<int> narrowed(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    return static_cast<int>(std::clamp<std::int64_t>(*value, 0, std::numeric_limits<int>::max()));
}

} // namespace

// Starts from a set with every callback empty and fills them one by one. A callback added to the
// struct has to be assigned here and noted in missingMembers() as well; the compiler reports
// neither omission.
DeepSeekRewritePolicies DeepSeekRewritePolicies::standard() {
    DeepSeekRewritePolicies policies;
    policies.sanitize = [](const std::string& output) { return VoiceRewriteOutputSanitizer::sanitize(output); };
    policies.fallbackText = [](const std::string& transcript) {
        return VoiceRewriteFallbackPolicy::fallbackText(transcript);
    };
    policies.shouldUseSafeFallback = [](const std::optional<std::string>& source, const std::string& output,
                                        const std::string& operation) {
        // The view borrows the caller's string without copying it, so it is valid only for the
        // duration of this call. An absent source stays an absent view, which differs from a
        // present but empty one.
        std::optional<std::string_view> view;
        if (source) view = *source;
        return VoicePromptInjectionPolicy::shouldUseSafeFallback(view, output, operation);
    };
    policies.requiresTranslation = [](const std::string& text, VoiceOutputLanguage target) {
        return VoiceInsertedOutputTranslationPolicy::requiresTranslation(text, target);
    };
    policies.qualityGate = [](const std::string& source, const std::string& candidate,
                              const VoicePersonalDictionary& dictionary,
                              std::optional<VoiceOutputLanguage> translationTarget) {
        // The presence of a target alone picks the mode: a set target gives a translation into
        // that language, and none gives a same-language rewrite.
        const auto mode = translationTarget ? VoiceRewriteQualityGate::Mode::translation(*translationTarget)
                                            : VoiceRewriteQualityGate::Mode::sameLanguageRewrite();
        const auto decision = VoiceRewriteQualityGate::evaluate(source, candidate, dictionary, mode);
        // Only the verdict and its reason are carried over, which keeps the gate's own decision
        // type out of the client's interface.
        return RewriteQualityDecision{decision.accepted, decision.reason};
    };
    policies.evaluateTranslation = [](const std::string& source, const std::string& candidate,
                                      VoiceOutputLanguage target, const VoicePersonalDictionary& dictionary) {
        // The evaluation is reduced to its retry reason, so accepting and rejecting a translation
        // share one optional result.
        return VoiceInsertedOutputTranslationPolicy::evaluate(source, candidate, target, dictionary).retryReason();
    };
    policies.dominantLanguage = [](const std::string& text) {
        return VoiceInsertedOutputTranslationPolicy::dominantLanguage(text);
    };
    policies.qualityIssue = [](const std::string& output, const std::string& operation, VoiceOutputLanguage language) {
        return VoiceRewriteQualityPolicy::qualityIssue(output, operation, language);
    };
    policies.timeoutSeconds = [](const RewriteTimeoutInputs& inputs) {
        // Borrowed from the inputs in the same way as in shouldUseSafeFallback, so the inputs must
        // outlive the call.
        std::optional<std::string_view> source;
        if (inputs.sourceText) source = *inputs.sourceText;
        // Dereferencing the first narrowed value is valid because promptCharacters is not
        // optional: it arrives as a filled optional, and narrowed() returns none only for none.
        // The other two counts may be absent and are passed on as optionals.
        return VoiceRewriteTimeoutPolicy::timeoutSeconds(inputs.operation, *narrowed(inputs.promptCharacters),
                                                         narrowed(inputs.selectedTextCharacters),
                                                         narrowed(inputs.sourceTextCharacters), source, inputs.style,
                                                         inputs.promptMode);
    };
    policies.dictationPromptPlan = [](const std::string& transcript, VoiceOutputLanguage language,
                                      VoiceRewriteStyle style, const VoiceRewriteContext& context,
                                      std::optional<VoiceRewritePromptTier> tier) {
        // The policy takes the context by pointer. Here it points at the caller's object, so it is
        // never null and must not be kept after the call.
        return VoiceRewritePromptPolicy::promptPlan(transcript, language, style, &context, tier);
    };
    policies.insertedOutputTranslationPromptPlan = [](const std::string& source, VoiceOutputLanguage target,
                                                      bool strictRetry) {
        return VoiceRewritePromptPolicy::insertedOutputTranslationPromptPlan(source, target, strictRetry);
    };
    policies.quickShortcutCommandPromptPlan = [](const std::string& source, VoiceShortcutQuickCommand command,
                                                 const VoiceRewriteContext& context,
                                                 VoiceQuickTranslatePromptPass pass) {
        return VoiceRewritePromptPolicy::quickShortcutCommandPromptPlan(source, command, &context, pass);
    };
    policies.quickTranslateTarget = [](const std::string& source, const VoiceRewriteContext& context) {
        // The profile is worked out anew from source and context on each call.
        // shouldRetryForIdentityOutput derives it the same way, so both callbacks must be given
        // the same pair for the retry check to concern the target chosen here.
        return VoiceQuickTranslatePolicy::profile(source, context).targetLanguage;
    };
    policies.shouldRetryForIdentityOutput = [](const std::string& source, const std::string& output,
                                               const VoiceRewriteContext& context) {
        return VoiceQuickTranslatePolicy::shouldRetryForIdentityOutput(
            source, output, VoiceQuickTranslatePolicy::profile(source, context));
    };
    return policies;
}

// Tests each callback for a target and collects the names of the empty ones in the fixed order
// below, without calling any of them. A set with only sanitize and qualityGate filled yields the
// other twelve names, starting with fallbackText.
std::vector<std::string> DeepSeekRewritePolicies::missingMembers() const {
    std::vector<std::string> missing;
    auto note = [&](bool present, const char* name) {
        if (!present) missing.emplace_back(name);
    };
    note(bool(sanitize), "sanitize");
    note(bool(fallbackText), "fallbackText");
    note(bool(shouldUseSafeFallback), "shouldUseSafeFallback");
    note(bool(requiresTranslation), "requiresTranslation");
    note(bool(qualityGate), "qualityGate");
    note(bool(qualityIssue), "qualityIssue");
    note(bool(timeoutSeconds), "timeoutSeconds");
    note(bool(dictationPromptPlan), "dictationPromptPlan");
    note(bool(insertedOutputTranslationPromptPlan), "insertedOutputTranslationPromptPlan");
    note(bool(evaluateTranslation), "evaluateTranslation");
    note(bool(quickShortcutCommandPromptPlan), "quickShortcutCommandPromptPlan");
    note(bool(dominantLanguage), "dominantLanguage");
    note(bool(quickTranslateTarget), "quickTranslateTarget");
    note(bool(shouldRetryForIdentityOutput), "shouldRetryForIdentityOutput");
    return missing;
}

} // namespace kestrova
