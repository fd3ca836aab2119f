// A user-defaults write that cannot end the application: when the file cannot be written (disk full, too many
// open files, an I/O error) the console says which preference was not stored and the in-memory choice stays in
// effect. Answers whether the write went through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova::session {

bool writePreference(ConsoleSink& console, const std::string& what, const std::function<void()>& write);

// Preferences stored with one write of the file instead of one each (launch seeds several). Each change takes
// effect in memory at once; commit() stores them all and, when that fails, the console names every preference of
// the batch, as their own failed writes would have. Main thread; one batch per defaults at a time.
class PreferenceBatch {
public:
    PreferenceBatch(ConsoleSink& console, UserDefaults& defaults) : console_(console), batch_(defaults) {}

    bool write(const std::string& what, const std::function<void()>& change);
    bool commit();

private:
    ConsoleSink& console_;
    UserDefaultsWriteBatch batch_;
    std::vector<std::string> held_;
};

} // namespace kestrova::session
