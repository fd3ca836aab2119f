// Whether a text read from a focused field is only the field's placeholder (greyed hint text) rather than something
// the user typed. Pure; safe on any thread. Equality is canonical (equivalent Unicode spellings are equal).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct AccessibilityPlaceholderPolicy {
    // Hint phrases that Electron-like chat composers expose as their value; compared in full, case-sensitively.
    static const std::set<std::string>& knownElectronPlaceholderPhrases();

    // Case-sensitive: "com.todesktop.", "com.cursor.", "com.electron." prefixes, or exactly "com.openai.codex".
    static bool isElectronLikeApplication(const std::optional<std::string>& bundleIdentifier);
    static bool isKnownElectronPlaceholderPhrase(std::string_view text);
    // The first scalar that is not whitespace is U+FEFF.
    static bool hasZeroWidthNoBreakSpaceMarker(std::string_view text);
    // A given editable character count decides on its own (0 means placeholder) before the placeholder value and
    // the descriptive labels are consulted.
    static bool isPlaceholderText(std::string_view text, std::optional<long long> editableCharacterCount,
                                  const std::optional<std::string>& placeholderValue,
                                  const std::vector<std::string>& descriptiveLabels,
                                  const std::optional<std::string>& applicationBundleIdentifier);
};

} // namespace kestrova
