// File helpers that every store shares: atomic replacement with a mode fixed from creation, private folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::filesystem {

// Writes bytes to a temporary file in the same folder (created with `mode`), fsyncs it, renames it over `file`
// and fsyncs the folder. The folder must exist. Throws std::system_error; on failure the old file is untouched.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::filesystem::perms mode = std::filesystem::perms(0644));

// Creates `folder` and its missing parents; folders this call creates get `mode`. Throws std::system_error.
void createDirectories(const std::filesystem::path& folder, std::filesystem::perms mode = std::filesystem::perms(0755));

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& file);

// Opens (creating with `mode` when missing) and appends bytes. Throws std::system_error.
void appendToFile(const std::filesystem::path& file, std::string_view bytes,
                  std::filesystem::perms mode = std::filesystem::perms(0644));

} // namespace kestrova::filesystem
