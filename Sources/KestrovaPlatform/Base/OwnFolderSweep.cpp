/*
 * Walks folder trees, narrowing permissions and deleting stale temporary files, and counts both.
 * sweepOwnFolders checks and narrows each root, then sweepFolder recurses from there, adding to
 * one shared result. A folder is narrowed before it is entered, and one that narrowPermissions
 * leaves alone is not entered at all.
 */
#include "KestrovaPlatform/Base/OwnFolderSweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova::filesystem {
namespace {

namespace fs = std::filesystem;

// Used for files too: losing the group and other bits turns 0644 into 0600.
constexpr auto privateMode = fs::perms(0700);
// Deeper than anything the program makes; a loop of hard-linked folders cannot exist, this only bounds the walk.
constexpr int maximumDepth = 16;

void count(NarrowingResult result, OwnFolderSweepResult& sweep) {
    if (result == NarrowingResult::narrowed) ++sweep.narrowed;
}

void sweepFolder(const fs::path& folder, int depth, std::chrono::system_clock::time_point startedAt,
                 OwnFolderSweepResult& sweep) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        struct stat info {};
        // lstat describes a link itself rather than its target, so links are passed over.
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        if (S_ISDIR(info.st_mode)) {
            const NarrowingResult result = narrowPermissions(path, privateMode);
            count(result, sweep);
            // Roots are walked at depth 1; a folder found while walking depth 16 is still narrowed
            // but not entered.
            if (result != NarrowingResult::leftAlone && depth < maximumDepth) {
                sweepFolder(path, depth + 1, startedAt, sweep);
            }
        } else if (S_ISREG(info.st_mode)) {
            // A temporary file that fails the owner or age test goes on to the narrowing below
            // like other files.
            if (info.st_uid == ::geteuid() && isAtomicWriteTemporaryName(path.filename().string()) &&
                modificationTime(info) < startedAt) {
                if (::unlink(path.c_str()) == 0) ++sweep.removedTemporaryFiles;
                continue;
            }
            count(narrowPermissions(path, privateMode), sweep);
        }
    }
}

} // namespace

OwnFolderSweepResult sweepOwnFolders(const std::vector<fs::path>& roots, std::chrono::system_clock::time_point startedAt) {
    OwnFolderSweepResult sweep;
    for (const fs::path& root : roots) {
        struct stat info {};
        if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        const NarrowingResult result = narrowPermissions(root, privateMode);
        count(result, sweep);
        if (result != NarrowingResult::leftAlone) sweepFolder(root, 1, startedAt, sweep);
    }
    return sweep;
}

} // namespace kestrova::filesystem
