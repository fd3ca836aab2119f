// Appends chunks of bytes to a JSON Lines log file and keeps the file and its numbered archives ("F.1" newest up to
// "F.<archiveCount>" oldest) within a size and age policy. Stateless: every append reads the file's size and dates
// anew, so logs may be moved or deleted between appends. A caller appending to one file again and again may keep a
// `Kept` between its appends, so the folder is made (and narrowed) and the archive names are formed once rather than
// for every append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct KestrovaJSONLLogWriter {
    struct Policy {
        // A non-empty live file is rotated before an append that would make it larger than this.
        std::int64_t maximumFileBytes = 0;
        // How many numbered archives may exist beside the live file.
        int archiveCount = 0;
        // Seconds. Older archives are deleted; an older non-empty live file is rotated.
        double maximumAge = 0;

        // What every diagnostics log uses: 4 MiB, 3 archives, 7 days.
        static Policy standard() { return Policy{4'194'304, 3, 604'800.0}; }
    };

    // What one writer of one file keeps between its appends: whether an append of its own has made the file's
    // folder, and the names of the file's archives. Once made, the folder is made again only when an append finds it
    // gone (the user deleted the logs): that append still lands, in a folder made as the first one was. The names
    // are made again when the writer is handed another file or archive count.
    struct Kept {
        bool made = false;
        std::filesystem::path archivesOf;
        std::vector<std::filesystem::path> archives; // archives[k - 1] is archive k of `archivesOf`
    };

    // Appends `data` unchanged at the end of `file` after housekeeping: creates the folder (mode 0700), deletes
    // expired archives, rotates when due, creates the file (mode 0600) when missing. Not synchronised: appends to
    // one file must not overlap. Throws std::system_error / std::filesystem::filesystem_error; a failed append leaves
    // what it had done so far and does not write the data.
    static void append(std::string_view data, const std::filesystem::path& file, const Policy& policy, WallTime now);
    // The same, for a writer that keeps `kept` between its appends to `file`.
    static void append(std::string_view data, const std::filesystem::path& file, const Policy& policy, WallTime now,
                       Kept& kept);

    // The path of archive `number` of `file`: its full name followed by "." and the number.
    static std::filesystem::path archivePath(const std::filesystem::path& file, int number);
};

} // namespace kestrova
