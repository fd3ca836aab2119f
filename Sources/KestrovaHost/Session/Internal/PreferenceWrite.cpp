#include "KestrovaHost/Session/Internal/PreferenceWrite.h"

#include <exception>
#include <typeinfo>

#include "KestrovaHost/Session/Internal/ErrorTypeName.h"

namespace kestrova::session {

bool writePreference(ConsoleSink& console, const std::string& what, const std::function<void()>& write) {
    try {
        write();
        return true;
    } catch (const std::exception& error) {
        console.writeErrorLine("[Kestrova] could not store " + what + ": " + errorTypeName(typeid(error)));
        return false;
    }
}

} // namespace kestrova::session
