// Fills "%@" and "%d" placeholders of an interface template. Templates are never handed to printf-style functions:
// they contain "%@", which printf would misread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceFormatArgument.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"

namespace kestrova::interface_internal {

// Placeholders take the arguments in order. "%d" writes an integer with the digits of the language's locale
// ("en_US" or "zh_CN") and no grouping; "%@" writes a text as is and an integer as plain digits. "%%" is one "%".
// Argument text is never scanned for placeholders. A placeholder without an argument stays as written, and extra
// arguments are ignored; a text given for "%d" is written as is. Any other "%" sequence is copied unchanged.
std::string formatInterfaceTemplate(std::string_view templateText, VoiceInterfaceLanguage language,
                                    std::span<const VoiceInterfaceFormatArgument> arguments);

} // namespace kestrova::interface_internal
