/*
 * Turns a captured exception into what a report can carry: a short type name, a text for the user
 * and a numeric recogniser code. Each function throws the pointer again inside its own try block
 * so that the handlers can sort it by type, and the rethrown error does not leave the function. A
 * null pointer is answered first, because rethrowing null is undefined behaviour.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaEvalErrorType.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenASRServerError.h"

namespace kestrova {

std::string evalErrorTypeName(std::exception_ptr error) {
    if (!error) return "unknown";
    std::string name = "unknown";
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // The ABI reports a current type only while an exception is being handled, so this lookup
        // has to stay inside the handler.
        if (const auto* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            // __cxa_demangle returns malloc'ed memory, hence free as the deleter; name copies the
            // text before it is released.
            std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                             std::free);
            name = status == 0 && demangled ? demangled.get() : type->name();
        }
    }
    // Template arguments go first, because they may hold "::" themselves: "a::Box<b::C>" becomes
    // "a::Box" and then "Box", while the reverse order would leave "C>".
    if (const auto bracket = name.find('<'); bracket != std::string::npos) name.erase(bracket);
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

std::string evalErrorDescription(std::exception_ptr error) {
    if (!error) return "未知错误";
    try {
        std::rethrow_exception(error);
    } catch (const DeepSeekFinalRewriteError& found) {
        // Its what() is the case's identifier, which says nothing to the user.
        return found.errorDescription();
    } catch (const TencentCloudRealtimeASRError& found) {
        return found.errorDescription();
    } catch (const KestrovaASRSessionError& found) {
        // The fixed description of an unavailable broker hides why the control plane refused ("http_401", a
        // missing token); the reason is what the developer needs.
        if (found.errorCase() == KestrovaASRSessionError::Case::brokerUnavailable && !found.failureText().empty()) {
            const auto& reason = found.failureText();
            if (reason == "control_plane_unavailable") {
                return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorControlPlaneNotConfigured);
            }
            if (reason == "access_token_unavailable") {
                return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorControlPlaneAccessTokenMissing);
            }
            return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorVoiceServiceRequestFailed, std::nullopt,
                                               reason);
        }
        return found.errorDescription();
    } catch (const std::exception& found) {
        return found.what();
    } catch (...) {
        return "未知错误";
    }
}

// Both recognised types carry their own code; any other error, like a null pointer, gives nullopt.
std::optional<std::int64_t> evalRecognizerErrorCode(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const KestrovaFrozenASRServerError& found) {
        return found.code();
    } catch (const KestrovaEvalCommandError& found) {
        return found.recognizerErrorCode();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace kestrova
