// Stores that wait: another process on the knowledge database, a keyring that wants a password. Tests use them to
// show that the main queue keeps answering while a store or the secret store is held.
#pragma once

#include <SQLiteCpp/Database.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova::testing {

// Another process in the middle of a write transaction on a database (the sqlite3 shell in BEGIN EXCLUSIVE, a backup
// tool): a forked child holds the lock until release() or the end of the scope.
class DatabaseWriteLock {
public:
    explicit DatabaseWriteLock(const std::filesystem::path& database) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int code = 1;
            try {
                SQLite::Database connection(database.string(), SQLite::OPEN_READWRITE);
                connection.exec("BEGIN EXCLUSIVE");
                const char locked = 'L';
                if (::write(ready[1], &locked, 1) == 1) {
                    char ignored;
                    (void)!::read(release[0], &ignored, 1); // until the parent closes its end
                    code = 0;
                }
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char locked = 0;
        holds_ = child_ > 0 && ::read(ready[0], &locked, 1) == 1 && locked == 'L';
        ::close(ready[0]);
    }
    ~DatabaseWriteLock() { release(); }
    bool holds() const { return holds_; }
    void release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool holds_ = false;
};

// A Secret Service that wants a password nobody gives (its default keyring does not exist yet, or is locked): storing
// an item of a service in `writesWait`, or reading one of a service in `readsWait`, waits for the prompt until
// giveUp() (or, so that a main thread stuck in it cannot hang the test, 8 s), and then fails. Other reads find
// nothing at once; other writes succeed.
class UnansweredKeyring final : public SecretStore {
public:
    explicit UnansweredKeyring(std::set<std::string> writesWait, std::set<std::string> readsWait = {})
        : writesWait_(std::move(writesWait)), readsWait_(std::move(readsWait)) {}
    SecretReadResult read(const std::string& service, const std::string&) const override {
        noteCaller();
        if (!readsWait_.contains(service)) return {};
        waitForPrompt();
        return {secretStatus::ioError, std::nullopt};
    }
    std::int32_t write(const std::string& service, const std::string&, std::string_view) override {
        noteCaller();
        if (!writesWait_.contains(service)) return secretStatus::success;
        waitForPrompt();
        return secretStatus::ioError;
    }
    std::int32_t remove(const std::string&, const std::string&) override { return secretStatus::itemNotFound; }

    // Until as many calls as `count` have asked for the prompt.
    bool waitForCalls(int count = 1, double seconds = 20.0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls_ >= count; });
    }
    // How many calls (of any item) came from `thread`.
    int callsFrom(std::thread::id thread) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(callers_.begin(), callers_.end(), thread));
    }
    void giveUp() {
        std::lock_guard lock(mutex_);
        gaveUp_ = true;
        changed_.notify_all();
    }

private:
    void noteCaller() const {
        std::lock_guard lock(mutex_);
        callers_.push_back(std::this_thread::get_id());
    }
    void waitForPrompt() const {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(8), [&] { return gaveUp_; });
    }

    const std::set<std::string> writesWait_;
    const std::set<std::string> readsWait_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int calls_ = 0;
    mutable std::vector<std::thread::id> callers_;
    bool gaveUp_ = false;
};

} // namespace kestrova::testing
