// Helpers shared by the fuzz targets: a property check that stops the run, and one private file per process for
// parsers that only read from a file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrova::fuzz {

// libFuzzer reports the abort with the input that caused it.
inline void check(bool condition) {
    if (!condition) std::abort();
}

// A folder of this process's own under the temporary folder, made on first use and removed at exit.
inline const std::filesystem::path& privateFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(privateFolder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Replaces the file `name` in the private folder with `bytes` and returns its path.
inline std::filesystem::path writePrivateFile(std::string_view name, std::string_view bytes) {
    const auto file = privateFolder() / name;
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    check(static_cast<bool>(stream));
    return file;
}

} // namespace kestrova::fuzz
