#include "KestrovaPlatform/Base/FileSystem.h"

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Directories.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace kestrova::filesystem {
namespace {

std::mutex hookMutex;
std::shared_ptr<FaultHook> installedHook;
std::atomic<bool> hookInstalled{false};

// The errno an installed hook wants this call to fail with, or 0.
int injectedFault(FileOperation operation, const std::filesystem::path& path) {
    if (!hookInstalled.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<FaultHook> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = installedHook;
    }
    return hook && *hook ? (*hook)(operation, path) : 0;
}

// Fails like the system call would: -1 with errno set.
bool failsInjected(FileOperation operation, const std::filesystem::path& path) {
    const int fault = injectedFault(operation, path);
    if (fault == 0) return false;
    errno = fault;
    return true;
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// One write(2), or its injected failure or shortening.
ssize_t writeOnce(int fd, const char* data, std::size_t size, const std::filesystem::path& file) {
    if (failsInjected(FileOperation::write, file)) return -1;
    const int limit = injectedFault(FileOperation::shortWrite, file);
    if (limit > 0) size = std::min(size, static_cast<std::size_t>(limit));
    return ::write(fd, data, size);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file, const std::string& what) {
    const char* cursor = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = writeOnce(fd, cursor, left, file);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(what);
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Temporary files are ".<name>" + marker + random characters; the launch clean-up knows them by this form.
constexpr std::string_view temporaryMarker = ".tmp-";
constexpr std::size_t temporaryRandomLength = 10;
constexpr std::string_view temporaryAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Each process draws its own names: a child forked after the generator was seeded would otherwise repeat its
// parent's names.
std::string temporarySuffix() {
    static thread_local std::mt19937_64 generator;
    static thread_local pid_t seededFor = 0;
    if (seededFor != ::getpid()) {
        std::random_device device;
        generator.seed((static_cast<std::uint64_t>(device()) << 32) ^ device() ^ static_cast<std::uint64_t>(::getpid()));
        seededFor = ::getpid();
    }
    std::string suffix(temporaryMarker);
    for (std::size_t i = 0; i < temporaryRandomLength; ++i) {
        suffix += temporaryAlphabet[generator() % temporaryAlphabet.size()];
    }
    return suffix;
}

FileContents failure(const std::filesystem::path& file, std::error_code error, const std::string& what) {
    FileContents contents;
    contents.status = FileContents::Status::failed;
    contents.error = error;
    contents.description = "cannot read " + file.string() + ": " + what;
    return contents;
}

FileContents errnoFailure(const std::filesystem::path& file) {
    const std::error_code error(errno, std::generic_category());
    return failure(file, error, error.message());
}

} // namespace

void FileContents::throwFailure() const { throw std::system_error(error, description); }

FileContents readWholeFile(const std::filesystem::path& file, std::size_t maximumSize) {
    int fd = failsInjected(FileOperation::open, file) ? -1 : ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return errnoFailure(file);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errnoFailure(file);
    if (!S_ISREG(info.st_mode)) {
        return failure(file, std::make_error_code(std::errc::invalid_argument), "not a regular file");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maximumSize) {
        return failure(file, std::make_error_code(std::errc::file_too_large),
                       "larger than " + std::to_string(maximumSize) + " bytes");
    }
    FileContents contents;
    contents.status = FileContents::Status::read;
    contents.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        if (failsInjected(FileOperation::read, file)) return errnoFailure(file);
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errnoFailure(file);
        }
        if (count == 0) break;
        // The file may grow while it is read.
        if (contents.bytes.size() + static_cast<std::size_t>(count) > maximumSize) {
            return failure(file, std::make_error_code(std::errc::file_too_large),
                           "larger than " + std::to_string(maximumSize) + " bytes");
        }
        contents.bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    auto contents = readWholeFile(file);
    if (!contents.isRead()) return std::nullopt;
    return std::move(contents.bytes);
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::filesystem::perms mode) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    std::filesystem::path temporary;
    int fd = -1;
    // A name can be taken by a temporary file another process left behind or is writing right now.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = folder / ("." + file.filename().string() + temporarySuffix());
        fd = failsInjected(FileOperation::open, file)
                 ? -1
                 : ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeBits);
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) throwErrno("cannot create " + temporary.string());
    }
    try {
        // The umask may have narrowed the mode; the caller's mode is what the file must have.
        if (::fchmod(fd, modeBits) != 0) throwErrno("cannot set mode of " + temporary.string());
        writeAll(fd, bytes, file, "cannot write " + temporary.string());
        if (failsInjected(FileOperation::sync, file) || ::fsync(fd) != 0) throwErrno("cannot sync " + temporary.string());
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) throwErrno("cannot close " + temporary.string());
        if (failsInjected(FileOperation::rename, file) || ::rename(temporary.c_str(), file.c_str()) != 0) {
            throwErrno("cannot replace " + file.string());
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // Without the folder's sync the rename itself may be lost in a system crash.
    const std::string what = "cannot sync folder " + folder.string() + " after replacing " + file.string();
    if (failsInjected(FileOperation::syncFolder, folder)) throwErrno(what);
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) throwErrno(what);
    const int synced = ::fsync(folderFd);
    const int syncError = errno;
    ::close(folderFd);
    // EINVAL: a file system that cannot sync folders at all; there is nothing more to do.
    if (synced != 0 && syncError != EINVAL) {
        errno = syncError;
        throwErrno(what);
    }
}

namespace {

bool isProgramFolder(const std::filesystem::path& folder) { return folder.filename() == directories::programFolderName; }

// Our own folders are the ones named "Kestrova" (under the data, config and state roots) and everything inside them;
// the folders above them (HOME, ~/.local/share) belong to the user and keep whatever mode the user gave them.
bool isOwnedFolder(const std::filesystem::path& folder) {
    for (const auto& component : folder) {
        if (component == directories::programFolderName) return true;
    }
    return false;
}

// The mode `current` narrowed to `modeBits`: the special bits stay, owner, group and other bits only lose.
mode_t narrowedMode(mode_t current, mode_t modeBits) { return (current & 07000) | (current & modeBits & 0777); }

// Once per path and process, so a foreign file met before every write does not fill the console.
void reportForeignOwner(const std::filesystem::path& path, uid_t owner) {
    static std::mutex reportedMutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(reportedMutex);
        if (!reported.insert(path.string()).second) return;
    }
    console()->writeErrorLine("[Kestrova] " + path.string() + " belongs to another user (uid " + std::to_string(owner) +
                              "); its permissions are left as they are");
}

} // namespace

NarrowingResult narrowPermissions(const std::filesystem::path& path, std::filesystem::perms mode) {
    // O_PATH opens a link itself (O_NOFOLLOW) and anything without needing read access to it.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? NarrowingResult::unchanged : NarrowingResult::leftAlone;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) return NarrowingResult::leftAlone;
    if (info.st_uid != ::geteuid()) {
        reportForeignOwner(path, info.st_uid);
        return NarrowingResult::leftAlone;
    }
    const mode_t current = info.st_mode & 07777;
    const mode_t narrowed = narrowedMode(current, static_cast<mode_t>(mode) & 07777);
    if (narrowed == current) return NarrowingResult::unchanged;
    // fchmod refuses an O_PATH descriptor; its name under /proc reaches the same inode without resolving the path
    // again, so nothing swapped in meanwhile is changed.
    const std::string procName = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(procName.c_str(), narrowed) == 0 ? NarrowingResult::narrowed : NarrowingResult::leftAlone;
}

void createDirectories(const std::filesystem::path& folder, std::filesystem::perms mode) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        // Only a private folder is narrowed: a request that grants others anything leaves existing folders alone.
        if ((static_cast<mode_t>(mode) & 077) == 0 && isOwnedFolder(folder)) {
            // Our folders above this one are narrowed too: a wide parent would let others list it.
            if (folder.has_parent_path() && folder.parent_path() != folder && !isProgramFolder(folder)) {
                createDirectories(folder.parent_path(), mode);
            }
            (void)narrowPermissions(folder, mode);
        }
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) createDirectories(folder.parent_path(), mode);
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    if (::mkdir(folder.c_str(), modeBits) != 0) {
        if (errno == EEXIST && std::filesystem::is_directory(folder, error)) return;
        throwErrno("cannot create folder " + folder.string());
    }
    ::chmod(folder.c_str(), modeBits);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

void appendToFile(const std::filesystem::path& file, std::string_view bytes, std::filesystem::perms mode) {
    FileAppender(file, mode).append(bytes);
}

FileAppender::FileAppender(const std::filesystem::path& file, std::filesystem::perms mode) : file_(file) {
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    fd_ = failsInjected(FileOperation::open, file)
              ? -1
              : ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, modeBits);
    if (fd_ < 0) throwErrno("cannot open " + file.string());
    try {
        lookAtOpenedFile(mode);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

void FileAppender::lookAtOpenedFile(std::filesystem::perms mode) {
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return;
    if (S_ISREG(info.st_mode)) size_ = static_cast<std::uintmax_t>(info.st_size);
    modificationTime_ = filesystem::modificationTime(info);
    // A file of ours made wide by an earlier version or a restored backup is private again before it grows.
    if ((modeBits & 077) == 0 && S_ISREG(info.st_mode)) {
        const mode_t current = info.st_mode & 07777;
        if (info.st_uid != ::geteuid()) {
            reportForeignOwner(file_, info.st_uid);
        } else if (narrowedMode(current, modeBits) != current) {
            (void)::fchmod(fd_, narrowedMode(current, modeBits));
        }
    }
}

FileAppender::~FileAppender() { ::close(fd_); }

void FileAppender::append(std::string_view bytes) {
    if (bytes.empty()) return;
    // One write: with O_APPEND a record never interleaves with another writer's.
    ssize_t written = 0;
    do {
        written = writeOnce(fd_, bytes.data(), bytes.size(), file_);
    } while (written < 0 && errno == EINTR);
    if (static_cast<std::size_t>(written) == bytes.size()) return;
    const int error = errno;
    const std::string what = "cannot append to " + file_.string();
    if (written < 0) throw std::system_error(error, std::generic_category(), what);
    // The disk took only part of the record. Left there, it would join the next record into one unreadable line.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    const bool cut = end >= written && ::ftruncate(fd_, end - written) == 0;
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                            what + ": only " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                                " bytes were written" + (cut ? "" : ", and they could not be removed"));
}

bool isAtomicWriteTemporaryName(std::string_view fileName) {
    const std::size_t suffixLength = temporaryMarker.size() + temporaryRandomLength;
    // "." + at least one character of the name + the suffix.
    if (fileName.size() < 2 + suffixLength || fileName.front() != '.') return false;
    const std::string_view suffix = fileName.substr(fileName.size() - suffixLength);
    if (suffix.substr(0, temporaryMarker.size()) != temporaryMarker) return false;
    return std::all_of(suffix.begin() + static_cast<std::ptrdiff_t>(temporaryMarker.size()), suffix.end(),
                       [](char c) { return temporaryAlphabet.find(c) != std::string_view::npos; });
}

namespace {

// "<name>.unreadable-<UTC yyyyMMddTHHmmssZ>", with "-2", "-3"… from `suffix` on.
std::filesystem::path unreadableAsideName(const std::filesystem::path& file, std::chrono::system_clock::time_point now,
                                          int suffix) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file.filename().string() + ".unreadable-" + stamp;
    return file.parent_path() / (suffix < 2 ? base : base + "-" + std::to_string(suffix));
}

} // namespace

std::filesystem::path moveAsideUnreadable(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    std::filesystem::path aside = unreadableAsideName(file, now, 1);
    for (int suffix = 2; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++suffix) {
        aside = unreadableAsideName(file, now, suffix);
    }
    std::filesystem::rename(file, aside);
    return aside;
}

std::filesystem::path keepUnreadableCopy(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    for (int suffix = 1;; ++suffix) {
        const std::filesystem::path aside = unreadableAsideName(file, now, suffix);
        if (::link(file.c_str(), aside.c_str()) == 0) return aside;
        if (errno == EEXIST) continue;
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) throwErrno("cannot keep a copy of " + file.string());
        // A file system without hard links: a copy with the same private mode.
        const FileContents contents = readWholeFile(file);
        if (!contents.isRead()) contents.throwFailure();
        if (std::filesystem::exists(std::filesystem::symlink_status(aside))) continue;
        writeFileAtomically(aside, contents.bytes, std::filesystem::perms(0600));
        return aside;
    }
}

FileLock::FileLock(const std::filesystem::path& file, double timeoutSeconds) {
    const auto lockFile = lockFileFor(file);
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throwErrno("cannot open lock file " + lockFile.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        const bool locked = !failsInjected(FileOperation::lock, lockFile) && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        if (locked) return;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            errno = error == EWOULDBLOCK ? ETIMEDOUT : error;
            throwErrno("cannot lock " + lockFile.string() +
                       (error == EWOULDBLOCK ? " (another writer holds it)" : ""));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_); // closing the last descriptor releases the lock
}

std::filesystem::path FileLock::lockFileFor(const std::filesystem::path& file) {
    return file.parent_path() / (file.filename().string() + ".lock");
}

ScopedFaultHook::ScopedFaultHook(FaultHook hook) {
    std::lock_guard lock(hookMutex);
    installedHook = std::make_shared<FaultHook>(std::move(hook));
    hookInstalled.store(true, std::memory_order_release);
}

ScopedFaultHook::~ScopedFaultHook() {
    std::lock_guard lock(hookMutex);
    hookInstalled.store(false, std::memory_order_release);
    installedHook.reset();
}

} // namespace kestrova::filesystem
