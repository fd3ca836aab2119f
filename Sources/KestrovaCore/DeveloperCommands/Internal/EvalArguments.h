// Helpers shared by the evaluation tasks' option parsers: finding the task word and resolving path options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova::eval_internal {

// Index of the first argument equal to "--kestrova-eval", or none.
std::optional<std::size_t> evalFlagIndex(const std::vector<std::string>& arguments);

// True when the first "--kestrova-eval" is directly followed by `taskWord` (exact comparison).
bool isTaskRequested(const std::vector<std::string>& arguments, const std::string& taskWord);

// A path option as a standardised absolute path: a leading "~" or "~user" is expanded to that home folder; a path
// starting with "/" is absolute, any other is taken relative to `workingDirectory`; "." and ".." are then removed.
std::filesystem::path resolvePath(const std::string& path, const std::filesystem::path& workingDirectory,
                                  const Environment& environment);

// A base-10 signed 64-bit integer: an optional "+" or "-", then digits only, nothing around them; none otherwise
// (also on overflow).
std::optional<std::int64_t> decimalInteger(std::string_view text);

// Removes "." and resolves ".." lexically, without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path);

// Reads a JSON file's bytes; throws std::system_error naming the file when it cannot be read.
std::string readWholeFile(const std::filesystem::path& file);

} // namespace kestrova::eval_internal
