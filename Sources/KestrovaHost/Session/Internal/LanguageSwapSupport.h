// Small rules the language swap's steps share: the toggle window and an error's type name for the diagnostics.
#pragma once

#include <exception>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova::swap {

// A Shift tap swaps the inserted text only this long after the text was ready or last swapped.
inline constexpr double toggleWindowSeconds = 5.0;

// "simplifiedChinese" or "english", as the logs write a language.
inline std::string languageName(VoiceOutputLanguage language) { return std::string(rawValue(language)); }

// The error's type name without namespaces ("URLError"), never its message.
std::string errorTypeName(const std::exception_ptr& error);

} // namespace kestrova::swap
