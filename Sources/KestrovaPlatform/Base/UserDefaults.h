// User defaults: a typed key-value store for preferences, read and written synchronously from any thread.
// Values are JSON values; binary data is a JSON binary value. Conversions follow the platform's own readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored object, or none when nothing is stored under the key.
    virtual std::optional<nlohmann::json> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, nlohmann::json value) = 0;
    virtual void remove(const std::string& key) = 0;
    virtual std::vector<std::string> keys() const = 0;

    bool hasObject(const std::string& key) const { return object(key).has_value(); }

    // Bool reading of any object: Bool as is; numbers true when non-zero; strings "yes"/"true" (any case) true,
    // "no"/"false" false, otherwise a number read from the text, non-zero meaning true; everything else false.
    bool boolForKey(const std::string& key) const;
    // Numbers (fractions truncated), Bools as 0/1 and numeric strings; 0 otherwise.
    std::int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    // Strings as is and numbers as their text; none otherwise.
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> dataForKey(const std::string& key) const;
    std::optional<nlohmann::json> arrayForKey(const std::string& key) const;
    std::optional<nlohmann::json> dictionaryForKey(const std::string& key) const;

    void setBool(const std::string& key, bool value) { set(key, value); }
    void setInteger(const std::string& key, std::int64_t value) { set(key, value); }
    void setDouble(const std::string& key, double value) { set(key, value); }
    void setString(const std::string& key, const std::string& value) { set(key, value); }
    void setData(const std::string& key, const std::vector<std::uint8_t>& value);

    static bool boolValue(const nlohmann::json& value);
    static std::int64_t integerValue(const nlohmann::json& value);

    // While writes are held (UserDefaultsWriteBatch), changes take effect in memory at once and are stored together
    // when the last hold is released, as one write. Stores that write nothing ignore holds.
    virtual void holdWrites() {}
    // Stores what was held; throws as set() does when that fails (the changes then stay in memory).
    virtual void releaseWrites() {}
};

// Several changes stored with one write instead of one each (launch seeds a few preferences together). Holds the
// writes of every thread to `defaults` while it lives; commit() stores them and throws as UserDefaults::set does.
// Destroyed uncommitted, it still stores them, and a failure then leaves them in memory for the next write.
class UserDefaultsWriteBatch {
public:
    explicit UserDefaultsWriteBatch(UserDefaults& defaults) : defaults_(&defaults) { defaults.holdWrites(); }
    ~UserDefaultsWriteBatch();
    UserDefaultsWriteBatch(const UserDefaultsWriteBatch&) = delete;
    UserDefaultsWriteBatch& operator=(const UserDefaultsWriteBatch&) = delete;

    void commit();

private:
    UserDefaults* defaults_;
};

// For tests and for values that must not persist.
class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> object(const std::string& key) const override;
    void set(const std::string& key, nlohmann::json value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> values_;
};

// A JSON file written atomically with mode 0600 after every change; binary data is stored as {"$data": base64}.
// Only a missing file reads as empty. Every change is a read-modify-write of the file under its advisory lock
// (FileLock), so two processes keep each other's keys, and it reloads what other processes wrote. A file that was
// read but does not decode (hand edits, nesting deeper than any preference needs) reads as empty and is moved
// aside to "<name>.unreadable-<UTC timestamp>" before the first write; a file that cannot be read at all (I/O
// error, too many open files, not a regular file, too large) is never written over: the change stays in memory and
// set()/remove() throw std::system_error. Reads never wait for a write's disk I/O.
class JSONFileUserDefaults final : public UserDefaults {
public:
    explicit JSONFileUserDefaults(std::filesystem::path file);

    std::optional<nlohmann::json> object(const std::string& key) const override;
    // Throw std::system_error when the change cannot be written; it is then kept in memory and written with the
    // next change that succeeds. A value nested deeper than the file may hold is refused with
    // std::invalid_argument and changes nothing.
    void set(const std::string& key, nlohmann::json value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    void holdWrites() override;
    void releaseWrites() override;

    const std::filesystem::path& file() const { return file_; }

private:
    void persist();

    std::filesystem::path file_;
    mutable std::mutex mutex_; // guards values_ and pending_; never held during file I/O
    std::map<std::string, nlohmann::json> values_;
    // Changes not yet written: a value, or none for a removal.
    std::map<std::string, std::optional<nlohmann::json>> pending_;
    std::size_t heldWrites_ = 0; // open holds; changes are written when the last one is released
    std::mutex writeMutex_;      // one write of this object at a time
};

// The process-wide user defaults (a JSONFileUserDefaults in the user's config folder unless replaced).
// Tests replace it with setStandardUserDefaults; the returned pointer stays valid while it is installed.
std::shared_ptr<UserDefaults> standardUserDefaults();
void setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults);

} // namespace kestrova
