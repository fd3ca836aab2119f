// A user-defaults write that cannot end the application: when the file cannot be written (disk full, too many
// open files, an I/O error) the console says which preference was not stored and the in-memory choice stays in
// effect. Answers whether the write went through.
#pragma once

#include <functional>
#include <string>

#include "KestrovaPlatform/Base/Console.h"

namespace kestrova::session {

bool writePreference(ConsoleSink& console, const std::string& what, const std::function<void()>& write);

} // namespace kestrova::session
