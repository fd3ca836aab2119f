// Puts the program's own folders right at start: what a restored backup or a careless copy made readable by others
// becomes private again, and the temporary files of writers killed before their rename go (each is a full copy of
// the file it was to replace, secrets and samples included).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace kestrova::filesystem {

struct OwnFolderSweepResult {
    std::size_t narrowed = 0;               // folders and files whose permissions were narrowed
    std::size_t removedTemporaryFiles = 0;
    bool operator==(const OwnFolderSweepResult&) const = default;
};

// Walks each root folder (a "Kestrova" folder, see directories::ownedFolders) and everything in it: every folder
// becomes 0700 and every file loses what it grants group and others (narrowPermissions: never widened, no link
// followed, another user's things left alone with one console line, and nothing of theirs entered). Removes the
// temporary files writeFileAtomically names (isAtomicWriteTemporaryName) that were last changed before
// `startedAt`: one changed since may belong to a writer still at work. A root that is missing or a link is
// skipped; what cannot be read or changed is left as it is. Blocks on the disk: run it off the main thread.
OwnFolderSweepResult sweepOwnFolders(const std::vector<std::filesystem::path>& roots,
                                     std::chrono::system_clock::time_point startedAt);

} // namespace kestrova::filesystem
