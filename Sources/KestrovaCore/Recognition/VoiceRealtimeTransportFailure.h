// Why the connection to the recogniser failed. The raw value is the stable code written to diagnostics and
// analytics; each case has one interface text for the user.
#pragma once

#include <array>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class VoiceRealtimeTransportFailure {
    nameResolutionUnavailable,
    connectionTimedOut,
    connectionUnavailable,
    connectionLost,
    serviceUnavailable,
};

template <>
struct RawValues<VoiceRealtimeTransportFailure> {
    static constexpr std::array<RawValueCase<VoiceRealtimeTransportFailure>, 5> cases{{
        {VoiceRealtimeTransportFailure::nameResolutionUnavailable, "name_resolution_unavailable"},
        {VoiceRealtimeTransportFailure::connectionTimedOut, "connection_timed_out"},
        {VoiceRealtimeTransportFailure::connectionUnavailable, "connection_unavailable"},
        {VoiceRealtimeTransportFailure::connectionLost, "connection_lost"},
        {VoiceRealtimeTransportFailure::serviceUnavailable, "service_unavailable"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<VoiceRealtimeTransportFailure>());

// The status text shown for the failure.
VoiceInterfaceStringKey interfaceStringKey(VoiceRealtimeTransportFailure failure);

} // namespace kestrova
