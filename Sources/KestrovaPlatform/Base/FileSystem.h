// File helpers that every store shares: atomic replacement with a mode fixed from creation, private folders and
// files narrowed in place, bounded reads that tell a missing file from one that could not be read, whole-record
// appends, advisory locks for read-modify-write, moving an unreadable file aside, and a fault-injection seam for
// tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova::filesystem {

// Files read whole (stores, queues, settings) are never larger than this; a larger file is not read.
inline constexpr std::size_t maximumWholeFileSize = 32 * 1024 * 1024;

// What reading a whole file gave. Only a file that does not exist is `missing`; a file that exists but could not be
// read (an I/O error, too many open files, not a regular file, too large) is `failed`.
struct FileContents {
    enum class Status { read, missing, failed };
    Status status = Status::missing;
    std::string bytes;          // when read
    std::error_code error;      // when failed
    std::string description;    // when failed: what went wrong, naming the file

    bool isRead() const { return status == Status::read; }
    // Throws std::system_error with the error and description (for writers that cannot go on).
    [[noreturn]] void throwFailure() const;
};

// Opens without blocking (a FIFO never stalls the caller) and reads a regular file of at most `maximumSize` bytes.
FileContents readWholeFile(const std::filesystem::path& file, std::size_t maximumSize = maximumWholeFileSize);

// The whole file, or none when it is missing or cannot be read (as readWholeFile).
std::optional<std::string> readFile(const std::filesystem::path& file);

// Writes bytes to a temporary file in the same folder (created with `mode`), fsyncs it, renames it over `file`
// and fsyncs the folder. The folder must exist. Throws std::system_error; when the failure comes before the rename
// the old file is untouched; when only the folder's sync fails the new file is in place but may not survive a
// system crash, and that is reported too.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         std::filesystem::perms mode = std::filesystem::perms(0644));

// The temporary files writeFileAtomically makes are named ".<name>.tmp-" and ten characters of [a-z0-9]; true for
// such a name (a file name, not a path).
bool isAtomicWriteTemporaryName(std::string_view fileName);

// Creates `folder` and its missing parents; folders this call creates get `mode`. When `mode` is private (nothing
// for group and others), existing folders of the program's own ("Kestrova" and inside it, up to `folder`) lose the
// bits `mode` does not grant; folders above them (HOME, ~/.local/share) are never changed. Throws std::system_error.
void createDirectories(const std::filesystem::path& folder, std::filesystem::perms mode = std::filesystem::perms(0755));

// What narrowPermissions did.
enum class NarrowingResult {
    unchanged,  // it grants nothing beyond `mode` already, or it is missing
    narrowed,
    leftAlone,  // a link, something other than a file or folder, another user's, or the change failed
};

// The one rule for the program's private files and folders: takes from `path` the permission bits (for owner, group
// and others) that `mode` does not grant, so a folder made 0777 or a secret made 0666 by a restored backup becomes
// 0700 or 0600. Never widens, never follows a link (the link and what it leads to stay as they are), and leaves what
// another user owns alone, saying so once per path on the console.
NarrowingResult narrowPermissions(const std::filesystem::path& path, std::filesystem::perms mode);

// A file's last modification as `stat` tells it, to the nanosecond.
std::chrono::system_clock::time_point modificationTime(const struct stat& info);

// Appends bytes as one record with one write, creating the file with `mode` when missing; a regular file of ours
// that exists is first narrowed to `mode` when `mode` is private. The record lands whole or not at all: when the
// disk takes only part of it (full, or over the size limit), the file is cut back to where the record began and
// the append throws. Throws std::system_error.
void appendToFile(const std::filesystem::path& file, std::string_view bytes,
                  std::filesystem::perms mode = std::filesystem::perms(0644));

// The same append, for a writer that first looks at the file it appends to: opening creates and narrows the file
// as appendToFile does and tells its size and date, and `append` writes records as appendToFile does. The file is
// closed when the object goes; nothing stays open between two objects. Throws std::system_error.
class FileAppender {
public:
    FileAppender(const std::filesystem::path& file, std::filesystem::perms mode);
    ~FileAppender();
    FileAppender(const FileAppender&) = delete;
    FileAppender& operator=(const FileAppender&) = delete;

    // The open file as it was when opened: its size (0 for anything but a regular file) and last modification.
    std::uintmax_t size() const { return size_; }
    std::chrono::system_clock::time_point modificationTime() const { return modificationTime_; }

    // One record in one write, whole or not at all (see appendToFile).
    void append(std::string_view bytes);

private:
    // Reads the size and date and narrows the file; the constructor closes the file when this throws.
    void lookAtOpenedFile(std::filesystem::perms mode);

    std::filesystem::path file_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
    std::chrono::system_clock::time_point modificationTime_;
};

// Renames `file` to "<name>.unreadable-<UTC yyyyMMddTHHmmssZ>" in its folder (with "-2", "-3"… when taken) so that
// bytes a store could not decode are kept before anything replaces them. Returns the new path; throws
// std::filesystem::filesystem_error.
std::filesystem::path moveAsideUnreadable(const std::filesystem::path& file,
                                          std::chrono::system_clock::time_point now);

// The same name, but the file also stays where it is (the aside name is a second link to it, or a copy where the
// file system has no links): a caller that then replaces the file atomically loses nothing when it is killed or
// its write fails in between. Returns the aside path; throws std::system_error.
std::filesystem::path keepUnreadableCopy(const std::filesystem::path& file, std::chrono::system_clock::time_point now);

// An exclusive advisory lock (flock) on the sibling "<name>.lock" of `file`, held while the object lives. It
// serialises read-modify-write of `file` between threads and processes; readers need none because every write
// replaces the file atomically. The folder must exist. Waits up to `timeoutSeconds`, then throws std::system_error.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file, double timeoutSeconds = 10.0);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    static std::filesystem::path lockFileFor(const std::filesystem::path& file);

private:
    int fd_ = -1;
};

// Test seam. The calls these helpers make on files ask the installed hook first; a non-zero answer is an errno
// value the call then fails with. The hook runs on the calling thread and may block. `shortWrite` is asked before
// each write that passes `write`, and answers differently: a positive answer N lets that write transfer at most N
// bytes, as a full disk does.
enum class FileOperation { open, read, write, sync, rename, syncFolder, lock, shortWrite };
using FaultHook = std::function<int(FileOperation, const std::filesystem::path&)>;

// Installs `hook` for its lifetime (one at a time; for tests only).
class ScopedFaultHook {
public:
    explicit ScopedFaultHook(FaultHook hook);
    ~ScopedFaultHook();
    ScopedFaultHook(const ScopedFaultHook&) = delete;
    ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

} // namespace kestrova::filesystem
