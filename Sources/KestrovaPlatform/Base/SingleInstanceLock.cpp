/*
 * Holds an exclusive flock on a file for as long as an object lives. acquire opens the file, takes
 * the lock and hands the descriptor to the object, whose destructor closes it. The kernel also
 * drops the lock when the process dies, so a leftover file blocks nobody.
 */
#include "KestrovaPlatform/Base/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::filesystem::path& folder) {
    filesystem::createDirectories(folder, std::filesystem::perms(0700));
    const auto file = folder / lockFileName;
    // Without O_CLOEXEC a started program would inherit the descriptor and could hold the lock
    // after this process ends.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because the close below may change errno.
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            throw AlreadyRunning("Kestrova is already running: another process holds the lock in " + folder.string() +
                                 ". Quit it before starting Kestrova again.");
        }
        throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
    }
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

SingleInstanceLock::~SingleInstanceLock() { ::close(fd_); }

} // namespace kestrova
