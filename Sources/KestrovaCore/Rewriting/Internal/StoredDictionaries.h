// Reading and writing the text-to-text dictionaries that the workflow stores keep in the user defaults.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova::rewriting_internal {

// The dictionary under `key`; empty when nothing is stored, the value is no dictionary or any value is no text.
std::map<std::string, std::string> storedTextDictionary(const UserDefaults& defaults, const std::string& key);

// Writes `value` under `key`. The stores report no errors, so a write the defaults cannot persist (the file defaults
// then keep the value in memory and persist it with their next successful write) goes to the console instead.
void writeReportingFailure(UserDefaults& defaults, const std::string& key, nlohmann::json value);
void removeReportingFailure(UserDefaults& defaults, const std::string& key);

} // namespace kestrova::rewriting_internal
