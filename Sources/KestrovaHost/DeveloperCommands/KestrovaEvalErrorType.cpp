#include "KestrovaHost/DeveloperCommands/KestrovaEvalErrorType.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace kestrova {

std::string evalErrorTypeName(std::exception_ptr error) {
    if (!error) return "unknown";
    std::string name = "unknown";
    try {
        std::rethrow_exception(error);
    } catch (...) {
        if (const auto* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                             std::free);
            name = status == 0 && demangled ? demangled.get() : type->name();
        }
    }
    if (const auto bracket = name.find('<'); bracket != std::string::npos) name.erase(bracket);
    if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

} // namespace kestrova
