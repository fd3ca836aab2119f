// Helpers shared by the evaluation tasks' option parsers: finding the task word and resolving path options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/FileSystem.h"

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

// A file a run reads or writes, with the option (or description) the user knows it by.
struct NamedFile {
    std::string name;
    std::filesystem::path path;
};

// Throws KestrovaEvalCommandError::invalidArguments when an output is the same file as an input or as another
// output, however it is spelt (".." after a link, a link, a second hard link). Reads nothing but file metadata.
void refuseOutputsOverInputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

// Reads an input file's bytes through the bounded reader: only a regular file of at most `maximumSize` bytes (a
// FIFO or a device is refused, never waited on or read without end). Throws std::system_error naming the file.
std::string readWholeFile(const std::filesystem::path& file,
                          std::size_t maximumSize = filesystem::maximumWholeFileSize);

} // namespace kestrova::eval_internal
