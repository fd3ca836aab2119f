// Feeds arbitrary text to the checks a model's answer goes through: the rewrite quality gate in both modes, its
// literal and cleanup rules, and the inserted-output translation policy. The input is split at its first NUL byte
// into source and candidate (no NUL: the same text twice). The checks never fail, answer only their documented
// reasons, and a text compared with itself keeps every literal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"
#include "KestrovaCore/Shared/Text.h"

namespace {

using namespace kestrova;
using fuzz::check;
using Mode = VoiceRewriteQualityGate::Mode;

// Reasons in the translation policy's own spelling. The gate puts "translation_" in front of them,
// so fuzzGate strips that prefix before looking here, while fuzzTranslationPolicy looks them up as
// they come.
const std::set<std::string> translationReasons = {
    "empty_translation",      "identity_translation",   "missing_protected_literal",
    "english_signal_missing", "still_source_language",  "chinese_signal_missing",
    "translation_expanded",   "structure_collapsed",    "structure_expanded",
};

const std::set<std::string> sameLanguageReasons = {
    "empty_text",         "missing_protected_literal", "introduced_structured_literal",
    "excessive_deletion", "excessive_expansion",       "insufficient_cleanup",
};

// Ties the parts of one decision together, in either mode: a reason is present exactly when the
// answer was refused, and a literal count is above zero exactly when its own reason was given. An
// absent reason equals no string, so an accepted decision must have both counts at zero.
void checkShape(const VoiceRewriteQualityGateDecision& decision) {
    check(decision.accepted == !decision.reason.has_value());
    check(decision.missingLiteralCount >= 0 && decision.introducedLiteralCount >= 0);
    check((decision.missingLiteralCount > 0) == (decision.reason == "missing_protected_literal"));
    check((decision.introducedLiteralCount > 0) == (decision.reason == "introduced_structured_literal"));
}

// Built on the first call and shared by every later input, so a run does not pay for it each time.
// The terms cover a Latin word, a Chinese word and a mix of letters and a digit.
const VoicePersonalDictionary& dictionary() {
    static const VoicePersonalDictionary value({VoicePersonalDictionaryTerm("Kestrova", 5),
                                                VoicePersonalDictionaryTerm("飞书", 5),
                                                VoicePersonalDictionaryTerm("K8s", 5)},
                                               {});
    return value;
}

void fuzzGate(std::string_view source, std::string_view candidate) {
    const auto sameLanguage =
        VoiceRewriteQualityGate::evaluate(source, candidate, dictionary(), Mode::sameLanguageRewrite());
    checkShape(sameLanguage);
    check(sameLanguage.accepted || sameLanguageReasons.contains(*sameLanguage.reason));

    for (const auto language : {VoiceOutputLanguage::english, VoiceOutputLanguage::simplifiedChinese}) {
        const auto translation =
            VoiceRewriteQualityGate::evaluate(source, candidate, dictionary(), Mode::translation(language));
        checkShape(translation);
        // These two reasons come without the prefix in translation mode too. A bare
        // "missing_protected_literal" would fail the prefix check below, so by checkShape the
        // missing count must be zero here.
        if (!translation.accepted && translation.reason != "empty_text" &&
            translation.reason != "introduced_structured_literal") {
            check(text::startsWith(*translation.reason, "translation_"));
            // The prefix is 12 characters long and is cut once: "translation_empty_translation"
            // becomes "empty_translation", and "translation_translation_expanded" becomes
            // "translation_expanded", which is itself in the set.
            check(translationReasons.contains(translation.reason->substr(12)));
        }
    }

    // A text set against itself loses, gains and changes nothing, so only reasons that depend on
    // the text alone may refuse it.
    const auto itself = VoiceRewriteQualityGate::evaluate(source, source, dictionary(), Mode::sameLanguageRewrite());
    check(itself.accepted || itself.reason == "empty_text" || itself.reason == "insufficient_cleanup");

    const auto literals = VoiceRewriteQualityGate::protectedLiterals(source, dictionary());
    check(std::is_sorted(literals.begin(), literals.end()));
    // Comparing neighbours finds every duplicate only because the order was checked first.
    check(std::adjacent_find(literals.begin(), literals.end()) == literals.end());
    for (const auto& literal : literals) check(!literal.empty() && text::isValidUTF8(literal));
    // Either answer is acceptable for arbitrary text; the call is made only to show that it
    // returns.
    static_cast<void>(VoiceRewriteQualityGate::hasObviousCleanupNeed(candidate));
}

void fuzzTranslationPolicy(std::string_view source, std::string_view candidate) {
    const auto dominant = VoiceInsertedOutputTranslationPolicy::dominantLanguage(source);
    for (const auto language : {VoiceOutputLanguage::english, VoiceOutputLanguage::simplifiedChinese}) {
        const bool required = VoiceInsertedOutputTranslationPolicy::requiresTranslation(source, language);
        // A text mostly in the target language never needs translating into it when it holds no other script.
        if (dominant == language && language == VoiceOutputLanguage::simplifiedChinese) check(!required);
        const auto decision = VoiceInsertedOutputTranslationPolicy::evaluate(source, candidate, language, dictionary());
        check(decision.isAccept() || translationReasons.contains(*decision.retryReason()));
        // An unchanged text must be refused as a translation even where none is required, so this
        // holds whatever `required` says.
        const auto identity = VoiceInsertedOutputTranslationPolicy::evaluate(source, source, language, dictionary());
        check(identity.retryReason() == std::string("identity_translation") ||
              identity.retryReason() == std::string("empty_translation"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view source = input.substr(0, split);
    // Later NUL bytes stay in the candidate: "a", NUL, "b", NUL, "c" gives source "a" and a
    // candidate of three bytes. A NUL at the very end gives an empty candidate, since substr
    // accepts a start equal to the size.
    const std::string_view candidate = split == std::string_view::npos ? input : input.substr(split + 1);
    fuzzGate(source, candidate);
    fuzzTranslationPolicy(source, candidate);
    return 0;
}
