/*
 * Maps each transport failure to the key of its status text through a switch without a default
 * label, so a compiler that checks enum switches can point out a case that was added but not
 * mapped.
 */
#include "KestrovaCore/Recognition/VoiceRealtimeTransportFailure.h"

namespace kestrova {

VoiceInterfaceStringKey interfaceStringKey(VoiceRealtimeTransportFailure failure) {
    switch (failure) {
    case VoiceRealtimeTransportFailure::nameResolutionUnavailable:
        return VoiceInterfaceStringKey::statusASRNameResolutionUnavailable;
    case VoiceRealtimeTransportFailure::connectionTimedOut:
        return VoiceInterfaceStringKey::statusASRConnectionTimedOut;
    case VoiceRealtimeTransportFailure::connectionUnavailable:
        return VoiceInterfaceStringKey::statusASRConnectionUnavailable;
    case VoiceRealtimeTransportFailure::connectionLost:
        return VoiceInterfaceStringKey::statusASRConnectionLost;
    case VoiceRealtimeTransportFailure::serviceUnavailable:
        return VoiceInterfaceStringKey::statusASRServiceUnavailable;
    }
    // Reached only by a value outside the declared cases; it gets the general "connection
    // unavailable" text.
    return VoiceInterfaceStringKey::statusASRConnectionUnavailable;
}

} // namespace kestrova
