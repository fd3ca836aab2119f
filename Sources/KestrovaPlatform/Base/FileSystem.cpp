#include "KestrovaPlatform/Base/FileSystem.h"

#include "KestrovaPlatform/Base/Directories.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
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

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file, const std::string& what) {
    const char* cursor = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        if (failsInjected(FileOperation::write, file)) throwErrno(what);
        ssize_t written = ::write(fd, cursor, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(what);
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
}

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
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix = ".tmp-";
    for (int i = 0; i < 10; ++i) suffix += alphabet[generator() % (sizeof(alphabet) - 1)];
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

// Takes from an existing folder of ours the permission bits that `modeBits` does not grant (a private folder created
// 0755 by an earlier version or by hand becomes 0700). Never widens, never follows a link, never touches a folder
// that another user owns.
void narrowOwnedFolder(const std::filesystem::path& folder, mode_t modeBits) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) {
        const mode_t current = info.st_mode & 07777;
        const mode_t narrowed = (current & 07000) | (current & modeBits & 0777);
        // Best effort, as for the folders created below: a file system without modes must not stop the write.
        if (narrowed != current) (void)::fchmod(fd, narrowed);
    }
    ::close(fd);
}

} // namespace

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
            narrowOwnedFolder(folder, static_cast<mode_t>(mode) & 07777);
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

void appendToFile(const std::filesystem::path& file, std::string_view bytes, std::filesystem::perms mode) {
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    int fd = failsInjected(FileOperation::open, file)
                 ? -1
                 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, modeBits);
    if (fd < 0) throwErrno("cannot open " + file.string());
    try {
        writeAll(fd, bytes, file, "cannot append to " + file.string());
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

std::filesystem::path moveAsideUnreadable(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file.filename().string() + ".unreadable-" + stamp;
    std::filesystem::path aside = file.parent_path() / base;
    for (int suffix = 2; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++suffix) {
        aside = file.parent_path() / (base + "-" + std::to_string(suffix));
    }
    std::filesystem::rename(file, aside);
    return aside;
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
