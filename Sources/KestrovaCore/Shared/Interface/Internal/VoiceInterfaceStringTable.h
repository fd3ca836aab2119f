// The template table behind VoiceInterfaceStrings: one row per key, in key order.
#pragma once

#include <string_view>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"

namespace kestrova::interface_internal {

struct VoiceInterfaceStringRow {
    VoiceInterfaceStringKey key;
    std::string_view english;
    std::string_view simplifiedChinese;
};

// The key must be one of the enumeration's cases.
const VoiceInterfaceStringRow& voiceInterfaceStringRow(VoiceInterfaceStringKey key);

} // namespace kestrova::interface_internal
