/*
 * Rules on placeholder text through a fixed sequence of checks in isPlaceholderText, where the
 * first one that applies ends the decision. Blank text, a leading U+FEFF and a known phrase in an
 * Electron-like application come first, then the character count, then comparison with the field's
 * own hint and labels. The other functions are the single checks it calls, and none keeps state
 * between calls.
 */
#include "KestrovaCore/Insertion/AccessibilityPlaceholderPolicy.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

const std::set<std::string>& AccessibilityPlaceholderPolicy::knownElectronPlaceholderPhrases() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const std::set<std::string> phrases{"Send follow-up", "Ask a follow-up", "Ask a follow-up question\u2026",
                                               "Ask a follow-up question..."};
    return phrases;
}

bool AccessibilityPlaceholderPolicy::isElectronLikeApplication(const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return false;
    const std::string& identifier = *bundleIdentifier;
    for (std::string_view prefix : {"com.todesktop.", "com.cursor.", "com.electron."}) {
        if (text::startsWith(identifier, prefix)) return true;
    }
    return identifier == "com.openai.codex";
}

bool AccessibilityPlaceholderPolicy::isKnownElectronPlaceholderPhrase(std::string_view candidate) {
    std::string trimmedText = text::trimmed(candidate);
    if (trimmedText.empty()) return false;
    // The set compares bytes, so the candidate is brought to NFC first; the stored phrases are
    // already in that form.
    return knownElectronPlaceholderPhrases().contains(text::nfc(trimmedText));
}

bool AccessibilityPlaceholderPolicy::hasZeroWidthNoBreakSpaceMarker(std::string_view candidate) {
    for (char32_t scalar : text::codePoints(candidate)) {
        // Leading whitespace is passed over, and the first other scalar settles the answer: a
        // U+FEFF after a letter does not count.
        if (text::isWhitespace(scalar)) continue;
        return scalar == U'\uFEFF';
    }
    return false;
}

bool AccessibilityPlaceholderPolicy::isPlaceholderText(std::string_view candidate,
                                                       std::optional<long long> editableCharacterCount,
                                                       const std::optional<std::string>& placeholderValue,
                                                       const std::vector<std::string>& descriptiveLabels,
                                                       const std::optional<std::string>& applicationBundleIdentifier) {
    std::string trimmedText = text::trimmed(candidate);
    if (trimmedText.empty()) return true;
    if (hasZeroWidthNoBreakSpaceMarker(candidate)) return true;
    if (isElectronLikeApplication(applicationBundleIdentifier) && isKnownElectronPlaceholderPhrase(trimmedText)) {
        return true;
    }
    // A count of 5 returns false here even if the text equals the placeholder value, while a known
    // phrase in an Electron-like application has already returned true above.
    if (editableCharacterCount) return *editableCharacterCount == 0;
    if (placeholderValue) {
        std::string placeholder = text::trimmed(*placeholderValue);
        // An empty hint is no evidence, so it falls through to the labels.
        if (!placeholder.empty() && text::canonicallyEqual(placeholder, trimmedText)) return true;
    }
    for (const std::string& label : descriptiveLabels) {
        std::string trimmedLabel = text::trimmed(label);
        if (!trimmedLabel.empty() && text::canonicallyEqual(trimmedLabel, trimmedText)) return true;
    }
    return false;
}

} // namespace kestrova
