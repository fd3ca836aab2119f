// The rules the feature switches and the privacy consents share: how a raw value becomes an environment-variable
// name, which environment words mean on and off, and the order environment -> stored value -> built-in default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova::quality_internal {

// "qualitySessionV2" -> "QUALITY_SESSION_V2": "_" before every upper-case letter, everything upper-cased.
std::string screamingSnakeCase(std::string_view rawValue);

// Trimmed and lower-cased: "1", "true", "yes", "on" are on; "0", "false", "no", "off" are off; anything else,
// including an absent or blank value, is none.
std::optional<bool> environmentSwitch(const Environment& environment, const std::string& name);

bool resolveSetting(const Environment& environment, const std::string& environmentKey, const UserDefaults& defaults,
                    const std::string& userDefaultsKey, bool builtInDefault);

} // namespace kestrova::quality_internal
