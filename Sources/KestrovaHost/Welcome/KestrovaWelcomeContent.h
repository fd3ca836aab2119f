// Every text of the welcome window in one immutable record, built once per window from the interface language and
// the voice shortcut's title: the five steps in display order and the button and tag titles.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"

namespace kestrova {

enum class KestrovaWelcomeStepKind { feature, permissions };

struct KestrovaWelcomeStepContent {
    KestrovaWelcomeStepKind kind = KestrovaWelcomeStepKind::feature;
    std::optional<std::string> assetName;
    std::string eyebrow;
    std::string title;
    std::string detail;
    bool operator==(const KestrovaWelcomeStepContent&) const = default;
};

struct KestrovaWelcomeContent {
    // The shortcut word is the trimmed title upper-cased, "FN" when the title is absent or blank.
    KestrovaWelcomeContent(VoiceInterfaceLanguage language, const std::optional<std::string>& shortcutTitle);

    VoiceInterfaceLanguage language;
    std::vector<KestrovaWelcomeStepContent> steps;
    std::string backTitle;
    std::string continueTitle;
    std::string finishTitle;
    std::string grantTitle;
    std::string grantedTitle;
    std::string requiredTitle;
    std::string optionalTitle;
    std::string closeAccessibilityLabel;

    static constexpr const char* brandWord = "KESTROVA";
};

} // namespace kestrova
