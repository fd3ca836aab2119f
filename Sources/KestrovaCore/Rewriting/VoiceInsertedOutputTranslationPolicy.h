// Rules for moving a finished text between the two output languages: which language a text is mostly in, whether
// it still needs translating into a target language, and whether a translation may be used or must be retried (with
// a snake_case reason). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova {

struct VoiceInsertedOutputTranslationPolicy {
    // The verdict on one translation: accept, or retry with one of the reason codes below.
    class Decision {
    public:
        static Decision accept() { return Decision(std::nullopt); }
        static Decision retry(std::string reason) { return Decision(std::move(reason)); }

        bool isAccept() const { return !retryReason_; }
        // The reason of a retry; none for accept.
        const std::optional<std::string>& retryReason() const { return retryReason_; }

        bool operator==(const Decision&) const = default;

    private:
        explicit Decision(std::optional<std::string> reason) : retryReason_(std::move(reason)) {}
        std::optional<std::string> retryReason_;
    };

    // Thresholds of `evaluate`.
    static constexpr std::size_t englishMinimumLatinLetters = 2;
    static constexpr double remainingHanAllowanceFactor = 0.45;
    static constexpr std::size_t chineseSignalSourceLatinLetters = 3;
    static constexpr std::size_t structureCheckMinimumLines = 3;

    // Every rule starts from the text with CR LF and CR turned into LF and trimmed of white space and line breaks.
    // English: the source holds a Han character. Simplified Chinese: it holds none and more than one Latin letter.
    static bool requiresTranslation(std::string_view source, VoiceOutputLanguage targetLanguage);
    // None when the text is too mixed or too short to tell.
    static std::optional<VoiceOutputLanguage> dominantLanguage(std::string_view text);
    // The first failing rule's reason, in this order: "empty_translation", "identity_translation",
    // "missing_protected_literal", "english_signal_missing", "still_source_language", "chinese_signal_missing",
    // "translation_expanded", "structure_collapsed", "structure_expanded"; otherwise accept. Only the phrases of
    // the dictionary's terms are read.
    static Decision evaluate(std::string_view source, std::string_view candidate, VoiceOutputLanguage targetLanguage,
                             const VoicePersonalDictionary& dictionary);

private:
    static std::string normalizedForIdentity(std::string_view text);
    static std::size_t hanCharacterCount(std::string_view text);
    static std::size_t latinLetterCount(std::string_view text);
    static std::size_t meaningfulLineCount(std::string_view text);
};

} // namespace kestrova
