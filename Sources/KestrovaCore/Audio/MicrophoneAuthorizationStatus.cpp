/*
 * Maps a status to fixed text that the caller must not free.
 */
#include "KestrovaCore/Audio/MicrophoneAuthorizationStatus.h"

namespace kestrova {

const char* toString(MicrophoneAuthorizationStatus status) {
    switch (status) {
    case MicrophoneAuthorizationStatus::authorized: return "authorized";
    case MicrophoneAuthorizationStatus::denied: return "denied";
    case MicrophoneAuthorizationStatus::notDetermined: return "notDetermined";
    case MicrophoneAuthorizationStatus::restricted: return "restricted";
    case MicrophoneAuthorizationStatus::unknown: return "unknown";
    }
    // Reached only by a value outside the enumeration; without a default label, compilers can warn
    // about an unhandled case.
    return "unknown";
}

} // namespace kestrova
