/*
 * Answers each question with fresh system calls, through one shared object that holds no state.
 */
#include "KestrovaPlatform/Base/FileManager.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {
namespace {

class LocalFileManager final : public FileManager {
public:
    bool fileExists(const std::filesystem::path& path) const override {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0;
    }
    bool isExecutableFile(const std::filesystem::path& path) const override {
        struct stat status {};
        // The S_ISREG test is needed because access with X_OK also succeeds on a searchable
        // folder; access checks the real user id, not the effective one.
        return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
    }
};

} // namespace

const FileManager& FileManager::defaultManager() {
    static const LocalFileManager manager;
    return manager;
}

} // namespace kestrova
