// What the user is told about a failed model request, and whether a failed translation of inserted text deserves
// one stricter retry. Pure; accepts every error.
#pragma once

#include <exception>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"

namespace kestrova {

struct VoiceAIRequestFailurePresentation {
    VoiceInterfaceStringKey messageKey;
    bool isRetryable;
    std::string diagnosticCode;

    bool operator==(const VoiceAIRequestFailurePresentation&) const = default;
};

struct VoiceAIRequestFailurePolicy {
    static VoiceAIRequestFailurePresentation presentation(const std::exception_ptr& error);
    static bool shouldRunStrictTranslationRetry(const std::exception_ptr& error);
};

} // namespace kestrova
