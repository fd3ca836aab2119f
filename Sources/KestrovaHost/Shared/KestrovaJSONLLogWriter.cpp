#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"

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

void deleteExpiredArchives(const fs::path& file, const KestrovaJSONLLogWriter::Policy& policy, WallTime now) {
    for (int number = 1; number <= policy.archiveCount; ++number) {
        const auto archive = KestrovaJSONLLogWriter::archivePath(file, number);
        const auto date = modificationDate(archive);
        if (!date) continue;
        if (isOlderThan(*date, now, policy.maximumAge)) fs::remove(archive);
    }
}

// Deletions are best effort; a failed move throws, because going on would overwrite an archive.
void rotate(const fs::path& file, int archiveCount) {
    if (archiveCount < 1) {
        removeIgnoringFailure(file);
        return;
    }
    removeIgnoringFailure(KestrovaJSONLLogWriter::archivePath(file, archiveCount));
    for (int number = archiveCount - 1; number >= 1; --number) {
        const auto archive = KestrovaJSONLLogWriter::archivePath(file, number);
        if (!itemExists(archive)) continue;
        const auto next = KestrovaJSONLLogWriter::archivePath(file, number + 1);
        removeIgnoringFailure(next);
        fs::rename(archive, next);
    }
    if (itemExists(file)) fs::rename(file, KestrovaJSONLLogWriter::archivePath(file, 1));
}

void makeFolder(const fs::path& file, KestrovaJSONLLogWriter::Folder& folder) {
    if (file.has_parent_path()) filesystem::createDirectories(file.parent_path(), privateFolderMode);
    folder.made = true;
}

} // namespace

fs::path KestrovaJSONLLogWriter::archivePath(const fs::path& file, int number) {
    fs::path archive = file;
    archive += '.';
    archive += std::to_string(number);
    return archive;
}

void KestrovaJSONLLogWriter::append(std::string_view data, const fs::path& file, const Policy& policy, WallTime now) {
    Folder folder;
    append(data, file, policy, now, folder);
}

void KestrovaJSONLLogWriter::append(std::string_view data, const fs::path& file, const Policy& policy, WallTime now,
                                    Folder& folder) {
    const bool madeBefore = folder.made;
    if (!madeBefore) makeFolder(file, folder);

    deleteExpiredArchives(file, policy, now);

    std::error_code error;
    std::uintmax_t size = fs::file_size(file, error);
    if (error) size = 0;
    const auto date = modificationDate(file);
    const bool expired = date && isOlderThan(*date, now, policy.maximumAge);
    const bool wouldOverflow = policy.maximumFileBytes < 0 ||
                               size + data.size() > static_cast<std::uintmax_t>(policy.maximumFileBytes);
    if (size > 0 && (wouldOverflow || expired)) rotate(file, policy.archiveCount);

    try {
        filesystem::appendToFile(file, data, privateFileMode);
    } catch (const std::system_error& failure) {
        // Only a folder made by an earlier append can have gone since; with none left there was nothing to rotate.
        if (!madeBefore || failure.code() != std::errc::no_such_file_or_directory) throw;
        folder.made = false;
        makeFolder(file, folder);
        filesystem::appendToFile(file, data, privateFileMode);
    }
}

} // namespace kestrova
