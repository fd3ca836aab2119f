#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Logs may hold the user's text when the user consents to it, so they are private from the start.
constexpr auto privateFolderMode = fs::perms(0700);
constexpr auto privateFileMode = fs::perms(0600);

std::optional<WallTime> modificationDate(const fs::path& path) {
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(time));
}

bool isOlderThan(WallTime date, WallTime now, double maximumAge) {
    return std::chrono::duration<double>(now - date).count() > maximumAge;
}

bool itemExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

void removeIgnoringFailure(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The archive names of `file`, formed once for a writer that keeps them.
const std::vector<fs::path>& archiveNames(const fs::path& file, int archiveCount, KestrovaJSONLLogWriter::Kept& kept) {
    const std::size_t count = static_cast<std::size_t>(std::max(archiveCount, 0));
    if (kept.archives.size() != count || kept.archivesOf.native() != file.native()) {
        kept.archives.clear();
        for (int number = 1; number <= archiveCount; ++number) {
            kept.archives.push_back(KestrovaJSONLLogWriter::archivePath(file, number));
        }
        kept.archivesOf = file;
    }
    return kept.archives;
}

void deleteExpiredArchives(const std::vector<fs::path>& archives, const KestrovaJSONLLogWriter::Policy& policy,
                           WallTime now) {
    for (const fs::path& archive : archives) {
        const auto date = modificationDate(archive);
        if (!date) continue;
        if (isOlderThan(*date, now, policy.maximumAge)) fs::remove(archive);
    }
}

// Deletions are best effort; a failed move throws, because going on would overwrite an archive.
void rotate(const fs::path& file, const std::vector<fs::path>& archives) {
    if (archives.empty()) {
        removeIgnoringFailure(file);
        return;
    }
    removeIgnoringFailure(archives.back());
    for (std::size_t next = archives.size() - 1; next >= 1; --next) {
        const fs::path& archive = archives[next - 1];
        if (!itemExists(archive)) continue;
        removeIgnoringFailure(archives[next]);
        fs::rename(archive, archives[next]);
    }
    if (itemExists(file)) fs::rename(file, archives.front());
}

void makeFolder(const fs::path& file, KestrovaJSONLLogWriter::Kept& kept) {
    if (file.has_parent_path()) filesystem::createDirectories(file.parent_path(), privateFolderMode);
    kept.made = true;
}

// Opens the live file for the append, creating it when missing. Only a folder made by an earlier append can have
// gone since; with none left there was nothing to rotate, and the file goes into a folder made again.
std::unique_ptr<filesystem::FileAppender> openLiveFile(const fs::path& file, bool madeBefore,
                                                       KestrovaJSONLLogWriter::Kept& kept) {
    try {
        return std::make_unique<filesystem::FileAppender>(file, privateFileMode);
    } catch (const std::system_error& failure) {
        if (!madeBefore || failure.code() != std::errc::no_such_file_or_directory) throw;
    }
    kept.made = false;
    makeFolder(file, kept);
    return std::make_unique<filesystem::FileAppender>(file, privateFileMode);
}

} // namespace

fs::path KestrovaJSONLLogWriter::archivePath(const fs::path& file, int number) {
    fs::path archive = file;
    archive += '.';
    archive += std::to_string(number);
    return archive;
}

void KestrovaJSONLLogWriter::append(std::string_view data, const fs::path& file, const Policy& policy, WallTime now) {
    Kept kept;
    append(data, file, policy, now, kept);
}

void KestrovaJSONLLogWriter::append(std::string_view data, const fs::path& file, const Policy& policy, WallTime now,
                                    Kept& kept) {
    const bool madeBefore = kept.made;
    if (!madeBefore) makeFolder(file, kept);

    const std::vector<fs::path>& archives = archiveNames(file, policy.archiveCount, kept);
    deleteExpiredArchives(archives, policy, now);

    // The size and date are those of the file the data goes into: it is opened (and made when missing) first.
    auto live = openLiveFile(file, madeBefore, kept);
    const std::uintmax_t size = live->size();
    const bool expired = isOlderThan(live->modificationTime(), now, policy.maximumAge);
    const bool wouldOverflow = policy.maximumFileBytes < 0 ||
                               size + data.size() > static_cast<std::uintmax_t>(policy.maximumFileBytes);
    if (size > 0 && (wouldOverflow || expired)) {
        live.reset();
        rotate(file, archives);
        live = openLiveFile(file, madeBefore, kept);
    }
    live->append(data);
}

} // namespace kestrova
