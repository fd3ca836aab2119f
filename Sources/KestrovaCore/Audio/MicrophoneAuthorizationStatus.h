// Whether the user lets this program use the microphone.
#pragma once

namespace kestrova {

enum class MicrophoneAuthorizationStatus { authorized, denied, notDetermined, restricted, unknown };

const char* toString(MicrophoneAuthorizationStatus status);

} // namespace kestrova
