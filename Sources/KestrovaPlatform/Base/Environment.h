// The process environment as an injectable map: services take an Environment parameter instead of calling getenv.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestrova {

using Environment = std::map<std::string, std::string>;

// A snapshot of this process's environment.
Environment processEnvironment();

// The value of name, or none when absent.
std::optional<std::string> environmentValue(const Environment& environment, const std::string& name);

} // namespace kestrova
