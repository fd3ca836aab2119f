#include "KestrovaHost/Session/Internal/PreferenceWrite.h"

#include <exception>
#include <typeinfo>

#include "KestrovaHost/Session/Internal/ErrorTypeName.h"

namespace kestrova::session {

namespace {

void reportNotStored(ConsoleSink& console, const std::string& what, const std::exception& error) {
    console.writeErrorLine("[Kestrova] could not store " + what + ": " + errorTypeName(typeid(error)));
}

} // namespace

bool writePreference(ConsoleSink& console, const std::string& what, const std::function<void()>& write) {
    try {
        write();
        return true;
    } catch (const std::exception& error) {
        reportNotStored(console, what, error);
        return false;
    }
}

bool PreferenceBatch::write(const std::string& what, const std::function<void()>& change) {
    if (!writePreference(console_, what, change)) return false;
    held_.push_back(what);
    return true;
}

bool PreferenceBatch::commit() {
    try {
        batch_.commit();
        return true;
    } catch (const std::exception& error) {
        for (const std::string& what : held_) reportNotStored(console_, what, error);
        return false;
    }
}

} // namespace kestrova::session
