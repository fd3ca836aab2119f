// The user's choice of voice for the finished text: its prompt instruction, sampling temperature and menu title,
// and the mapping of older stored style names onto the current four.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

enum class VoiceRewriteStyle { standard, socialExpert, amplifiedSpokesperson, calm };

template <>
struct RawValues<VoiceRewriteStyle> {
    using S = VoiceRewriteStyle;
    static constexpr std::array<RawValueCase<S>, 4> cases{{
        {S::standard, "standard"},
        {S::socialExpert, "socialExpert"},
        {S::amplifiedSpokesperson, "amplifiedSpokesperson"},
        {S::calm, "calm"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceRewriteStyle>());

inline constexpr VoiceRewriteStyle defaultVoiceRewriteStyle = VoiceRewriteStyle::standard;

double rewriteTemperature(VoiceRewriteStyle style);
// The style paragraph embedded in the user prompts.
std::string_view promptInstruction(VoiceRewriteStyle style);
// English when the stored interface language resolves to English, otherwise Chinese; read on every call.
std::string menuTitle(VoiceRewriteStyle style, const UserDefaults& defaults = *standardUserDefaults(),
                      const SystemLocale& locale = *systemLocale());
// A stored style name, older names included; any other text is the standard style.
VoiceRewriteStyle decodeStoredRewriteStyle(std::string_view stored);

// JSON: one text. Decoding maps older names (any unknown text gives standard); a non-text value is a decoding
// error. These overloads take precedence over the generic raw-value ones, which would reject older names.
void to_json(nlohmann::json& json, VoiceRewriteStyle style);
void from_json(const nlohmann::json& json, VoiceRewriteStyle& style);

} // namespace kestrova
