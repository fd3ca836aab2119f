/*
 * Supplies the checks behind swapping inserted text for its version in another language. Every
 * text comparison goes through the same normalisation on both sides, so spacing and invisible
 * characters that a field alters don't pass for an edit by the user. Readings are sorted into
 * kinds, and the time window and the next language are worked out from the arguments alone, with
 * no state kept between calls.
 */
#include "KestrovaCore/Insertion/VoiceInsertedOutputLanguageSwapPolicy.h"

#include "KestrovaCore/Insertion/Internal/FieldText.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::string VoiceInsertedOutputLanguageSwapPolicy::normalizedDraft(std::string_view input) {
    std::u32string scalars = text::codePoints(text::normalizedLineBreaks(input));
    std::u32string kept;
    kept.reserve(scalars.size());
    for (char32_t scalar : scalars) {
        if (scalar == U'\u200B' || scalar == U'\u200C' || scalar == U'\u200D' || scalar == U'\uFEFF') continue;
        kept.push_back(scalar == U'\u00A0' ? U' ' : scalar);
    }
    // Composition comes last, after the zero-width characters are gone: an e and a combining acute
    // accent with U+200B between them then become one é, as in a text that never held the U+200B.
    return text::nfc(insertion::collapsingWhitespace(text::fromCodePoints(kept)));
}

bool VoiceInsertedOutputLanguageSwapPolicy::matchesDisplayedDraft(std::string_view readableDraft,
                                                                  std::string_view displayedText) {
    return normalizedDraft(readableDraft) == normalizedDraft(displayedText);
}

VoiceInsertedOutputLanguageSwapPolicy::DraftReadbackDecision VoiceInsertedOutputLanguageSwapPolicy::decisionForDraft(
    const std::optional<std::string>& readableDraft, const std::map<VoiceOutputLanguage, std::string>& canonicalOutputs,
    bool explicitlyEmpty, bool trustedFallbackAvailable) {
    using Kind = DraftReadbackDecision::Kind;
    // Comes first, so it wins over a reading that is given as well.
    if (explicitlyEmpty) return DraftReadbackDecision::of(Kind::explicitlyEmpty);
    if (!readableDraft) {
        return DraftReadbackDecision::of(trustedFallbackAvailable ? Kind::unreadableTrustedFallback
                                                                  : Kind::unreadableRejected);
    }
    std::string draft = normalizedDraft(*readableDraft);
    // The first match ends the search. When two languages have the same normalised text, the one
    // earlier in the map is reported.
    for (const auto& [language, output] : canonicalOutputs) {
        if (normalizedDraft(output) == draft) return DraftReadbackDecision::matchesCanonicalOutput(language);
    }
    return DraftReadbackDecision::of(Kind::userModified);
}

bool VoiceInsertedOutputLanguageSwapPolicy::isWithinToggleWindow(std::chrono::system_clock::time_point lastInteractionAt,
                                                                 std::chrono::system_clock::time_point now,
                                                                 double timeoutSeconds) {
    double elapsed = std::chrono::duration<double>(now - lastInteractionAt).count();
    // The limit counts as inside: with a timeout of 5, exactly 5.0 seconds passes and 5.1 does
    // not.
    return elapsed <= timeoutSeconds;
}

// Starting from the latest request rather than from the screen lets quick taps alternate. With
// Chinese displayed and English in flight, another tap asks for Chinese; once that is pending, the
// next asks for English.
VoiceOutputLanguage VoiceInsertedOutputLanguageSwapPolicy::nextTargetLanguage(
    VoiceOutputLanguage displayedLanguage, std::optional<VoiceOutputLanguage> inFlightTargetLanguage,
    std::optional<VoiceOutputLanguage> pendingTargetLanguage) {
    return toggled(pendingTargetLanguage.value_or(inFlightTargetLanguage.value_or(displayedLanguage)));
}

} // namespace kestrova
