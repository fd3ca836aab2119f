// The questions services ask about files before they use them (does it exist, may it be executed), behind an
// interface so a test can answer them without building the files.
#pragma once

#include <filesystem>

namespace kestrova {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Something (a file or a folder) exists at the path, links followed.
    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    // A regular file, links followed, that this process may execute.
    virtual bool isExecutableFile(const std::filesystem::path& path) const = 0;

    // The local file system. Safe from any thread.
    static const FileManager& defaultManager();
};

} // namespace kestrova
