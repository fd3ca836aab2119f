#include "KestrovaPlatform/Base/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrova::filesystem {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::string& what) {
    const char* cursor = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, cursor, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(what);
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The process id keeps forked processes, which inherit the generator's state, from choosing the same names.
std::string temporarySuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 10; ++i) suffix += alphabet[generator() % (sizeof(alphabet) - 1)];
    return suffix;
}

} // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::filesystem::perms mode) {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string temporaryName(".");
    temporaryName += file.filename().string();
    temporaryName += temporarySuffix();
    const auto temporary = folder / temporaryName;
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeBits);
    if (fd < 0) throwErrno("cannot create " + temporary.string());
    try {
        // The umask may have narrowed the mode; the caller's mode is what the file must have.
        if (::fchmod(fd, modeBits) != 0) throwErrno("cannot set mode of " + temporary.string());
        writeAll(fd, bytes, "cannot write " + temporary.string());
        if (::fsync(fd) != 0) throwErrno("cannot sync " + temporary.string());
        if (::close(fd) != 0) {
            fd = -1;
            throwErrno("cannot close " + temporary.string());
        }
        fd = -1;
        if (::rename(temporary.c_str(), file.c_str()) != 0) throwErrno("cannot replace " + file.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

void createDirectories(const std::filesystem::path& folder, std::filesystem::perms mode) {
    if (folder.empty()) return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) createDirectories(folder.parent_path(), mode);
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    if (::mkdir(folder.c_str(), modeBits) != 0) {
        if (errno == EEXIST && std::filesystem::is_directory(folder, error)) return;
        throwErrno("cannot create folder " + folder.string());
    }
    ::chmod(folder.c_str(), modeBits);
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

void appendToFile(const std::filesystem::path& file, std::string_view bytes, std::filesystem::perms mode) {
    const auto modeBits = static_cast<mode_t>(mode) & 07777;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, modeBits);
    if (fd < 0) throwErrno("cannot open " + file.string());
    try {
        writeAll(fd, bytes, "cannot append to " + file.string());
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

} // namespace kestrova::filesystem
