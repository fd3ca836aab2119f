/*
 * Demangles a type's runtime name and falls back to the raw name when that fails.
 */
#include "KestrovaHost/Session/Internal/ErrorTypeName.h"

#include <cxxabi.h>

#include <cstdlib>

namespace kestrova::session {

std::string errorTypeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    // The demangler allocates with malloc; freeing null is allowed.
    std::free(demangled);
    const std::string prefix = "kestrova::";
    // Drops the outer namespace only: "kestrova::URLError" becomes "URLError".
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    return name;
}

} // namespace kestrova::session
