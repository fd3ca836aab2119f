// Every text the system shows to the user, in Simplified Chinese and English. Stateless; safe from any thread.
//
//   VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusRetry, VoiceInterfaceLanguage::english)  // "Retry"
//   VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorDeepSeekHTTP, language, 429, message)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceFormatArgument.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct VoiceInterfaceStrings {
    using Argument = VoiceInterfaceFormatArgument;

    // The text of `key` in `language`, or, without a language, in the preference stored in the standard user defaults
    // at this moment (resolved against the system locale). With no arguments the template comes back unchanged,
    // placeholders included; otherwise "%@" and "%d" are filled in order (see VoiceInterfaceTemplateFormatter.h).
    static std::string text(VoiceInterfaceStringKey key, std::optional<VoiceInterfaceLanguage> language = std::nullopt,
                            const std::vector<Argument>& arguments = {});

    // The same with the arguments trailing: text(key, language, 429, "Too Many Requests").
    template <typename... Arguments>
        requires(sizeof...(Arguments) > 0 && (std::constructible_from<Argument, Arguments> && ...))
    static std::string text(VoiceInterfaceStringKey key, std::optional<VoiceInterfaceLanguage> language,
                            Arguments&&... arguments) {
        return text(key, language, std::vector<Argument>{Argument(std::forward<Arguments>(arguments))...});
    }

    // Without a language, reading the preference from the given defaults and system locale.
    static std::string text(VoiceInterfaceStringKey key, const UserDefaults& defaults, const SystemLocale& locale,
                            const std::vector<Argument>& arguments = {});

    // The unformatted template of `key` in `language`.
    static std::string_view templateText(VoiceInterfaceStringKey key, VoiceInterfaceLanguage language);
};

} // namespace kestrova
