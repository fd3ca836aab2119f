// One running application per user: the application takes this lock at launch and holds it for the process's life;
// a second process finds it taken and says so instead of running beside the first and writing the same files.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kestrova {

class SingleInstanceLock {
public:
    static constexpr const char* lockFileName = "Kestrova.lock";

    // Another process holds the lock; the message names the folder, for the user.
    class AlreadyRunning : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Creates `folder` (0700) when missing and takes an exclusive advisory lock on its Kestrova.lock without
    // waiting. Throws AlreadyRunning when another process holds it, std::system_error when the file cannot be
    // opened. The lock is not inherited by programs the application starts.
    static std::unique_ptr<SingleInstanceLock> acquire(const std::filesystem::path& folder);

    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace kestrova
