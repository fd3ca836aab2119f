/*
 * Stores preferences under string keys and reads them back as the type the caller asks for; a
 * value that does not convert gives zero, false or nothing rather than an error.
 * JSONFileUserDefaults keeps two maps under mutex_: values_, which readers see, and pending_, the
 * changes not yet on disk. set updates both and calls persist, which merges pending_ into the
 * file's current contents. While writes are held, that step waits for releaseWrites, which a
 * UserDefaultsWriteBatch calls at its end.
 */
#include "KestrovaPlatform/Base/UserDefaults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "KestrovaPlatform/Base/ASCII.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/Internal/UserDefaultsFile.h"

namespace kestrova {
namespace {

// Reads the number a text starts with: "12 px" gives 12, while "px" and "1e999" (out of range)
// give nothing.
std::optional<double> numberFromText(const std::string& text) {
    std::string trimmed = ascii::trimmed(text);
    if (trimmed.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(trimmed.c_str(), &end);
    if (end == trimmed.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

// Fractions are truncated; numbers beyond the 64-bit range saturate instead of overflowing; NaN reads as 0.
std::int64_t saturatedInteger(double number) {
    if (std::isnan(number)) return 0;
    // As a double this literal is 2^63, one past the largest int64, hence >= rather than >.
    if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(number));
}

} // namespace

// Text is true for yes, true or a number other than zero, ignoring case and surrounding spaces: "
// YES " and "2" are true, "0" and "maybe" are false. Null, arrays, objects and binary data are
// false.
bool UserDefaults::boolValue(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        std::string text = ascii::lowercased(ascii::trimmed(value.get<std::string>()));
        if (text == "yes" || text == "true") return true;
        if (text == "no" || text == "false") return false;
        auto number = numberFromText(text);
        return number && *number != 0.0;
    }
    return false;
}

std::int64_t UserDefaults::integerValue(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Tested before is_number_integer, which also accepts unsigned numbers: 2^63 would otherwise
    // come out negative instead of as the maximum.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return saturatedInteger(value.get<double>());
    if (value.is_string()) {
        if (auto number = numberFromText(value.get<std::string>())) return saturatedInteger(*number);
    }
    return 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto value = object(key);
    return value ? boolValue(*value) : false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto value = object(key);
    return value ? integerValue(*value) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    auto value = object(key);
    if (!value) return 0.0;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return numberFromText(value->get<std::string>()).value_or(0.0);
    return 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> UserDefaults::dataForKey(const std::string& key) const {
    auto value = object(key);
    // Text is not decoded here: the value must already be binary in memory, as setData stores it
    // and reading the file restores it.
    if (!value || !value->is_binary()) return std::nullopt;
    return std::vector<std::uint8_t>(value->get_binary().begin(), value->get_binary().end());
}

std::optional<nlohmann::json> UserDefaults::arrayForKey(const std::string& key) const {
    auto value = object(key);
    if (!value || !value->is_array()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> UserDefaults::dictionaryForKey(const std::string& key) const {
    auto value = object(key);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// A plain vector would become an array of numbers, which dataForKey refuses.
void UserDefaults::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    set(key, nlohmann::json::binary(value));
}

std::optional<nlohmann::json> InMemoryUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void InMemoryUserDefaults::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    if (value.is_null()) {
        values_.erase(key);
    } else {
        values_[key] = std::move(value);
    }
}

void InMemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

std::vector<std::string> InMemoryUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& [key, value] : values_) result.push_back(key);
    return result;
}

JSONFileUserDefaults::JSONFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    // A missing, unreadable or undecodable file leaves the values empty and is not touched here;
    // persist reads it again before writing.
    const auto contents = filesystem::readWholeFile(file_);
    if (!contents.isRead()) return;
    if (auto decoded = user_defaults_file::decode(contents.bytes)) values_ = std::move(*decoded);
}

// Writes pending_ to disk by reading the file again, applying the changes and replacing it.
// writeMutex_ allows one write at a time, while mutex_ is held only to copy and to update the
// maps, so readers do not wait for the disk. If reading or writing throws, pending_ still has the
// changes for the next write.
void JSONFileUserDefaults::persist() {
    std::lock_guard writeLock(writeMutex_);
    std::map<std::string, std::optional<nlohmann::json>> changes;
    {
        std::lock_guard lock(mutex_);
        changes = pending_;
    }
    if (changes.empty()) return; // an earlier write already carried them
    filesystem::createDirectories(file_.parent_path(), std::filesystem::perms(0700));
    // Held over the read, merge and write, so that two processes taking it cannot overwrite each
    // other's changes.
    filesystem::FileLock fileLock(file_);
    // What is on disk now, which another process may have changed since this one last read it.
    const auto contents = filesystem::readWholeFile(file_);
    // Going on with an empty map would replace the file with this process's changes alone.
    if (contents.status == filesystem::FileContents::Status::failed) contents.throwFailure();
    user_defaults_file::Values stored;
    if (contents.isRead()) {
        if (auto decoded = user_defaults_file::decode(contents.bytes)) {
            stored = std::move(*decoded);
        } else {
            filesystem::moveAsideUnreadable(file_, std::chrono::system_clock::now());
        }
    }
    // Other keys keep what the disk has: {a:1, b:2} with b removed and c set to 3 becomes {a:1,
    // c:3}.
    for (const auto& [key, value] : changes) {
        if (value) {
            stored[key] = *value;
        } else {
            stored.erase(key);
        }
    }
    filesystem::writeFileAtomically(file_, user_defaults_file::encode(stored), std::filesystem::perms(0600));

    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : changes) {
        auto found = pending_.find(key);
        // A key set to something else during the write differs from what was written and must stay
        // pending.
        if (found != pending_.end() && found->second == value) pending_.erase(found);
    }
    // Changes made meanwhile stay ahead of what was read.
    values_ = std::move(stored);
    for (const auto& [key, value] : pending_) {
        if (value) {
            values_[key] = *value;
        } else {
            values_.erase(key);
        }
    }
}

std::optional<nlohmann::json> JSONFileUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

// Memory changes before the disk does: when persist throws, the new value is already visible and
// waits in pending_. The depth check comes first, so a refused value changes nothing.
void JSONFileUserDefaults::set(const std::string& key, nlohmann::json value) {
    // Written, it would make the whole file unreadable at the next start.
    if (!user_defaults_file::fitsInFile(value)) {
        throw std::invalid_argument("the value for " + key + " nests deeper than the user-defaults file allows");
    }
    {
        std::lock_guard lock(mutex_);
        if (value.is_null()) {
            values_.erase(key);
            // The empty entry records the removal; without it the merge in persist would bring the
            // key back from the file.
            pending_[key] = std::nullopt;
        } else {
            values_[key] = value;
            pending_[key] = std::move(value);
        }
        if (heldWrites_ > 0) return;
    }
    // Called after the block above has let go of mutex_, which persist locks itself.
    persist();
}

void JSONFileUserDefaults::holdWrites() {
    std::lock_guard lock(mutex_);
    ++heldWrites_;
}

void JSONFileUserDefaults::releaseWrites() {
    {
        std::lock_guard lock(mutex_);
        // Holds nest: of two, the first release only lowers the count and the second writes. A
        // release without a hold does nothing.
        if (heldWrites_ == 0 || --heldWrites_ > 0 || pending_.empty()) return;
    }
    persist();
}

void JSONFileUserDefaults::remove(const std::string& key) { set(key, nullptr); }

std::vector<std::string> JSONFileUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& [key, value] : values_) result.push_back(key);
    return result;
}

UserDefaultsWriteBatch::~UserDefaultsWriteBatch() {
    if (!defaults_) return;
    // An exception leaving a destructor would end the process; a caller that needs to know of a
    // failed write uses commit.
    try {
        defaults_->releaseWrites();
    } catch (const std::exception&) {
        // The changes stay in memory and go with the next write that succeeds.
    }
}

void UserDefaultsWriteBatch::commit() {
    // defaults_ is cleared before the write, so the destructor does not release a second time even
    // when releaseWrites throws.
    if (UserDefaults* defaults = std::exchange(defaults_, nullptr)) defaults->releaseWrites();
}

namespace {
std::mutex defaultsMutex;
std::shared_ptr<UserDefaults>& defaultsSlot() {
    static std::shared_ptr<UserDefaults> slot;
    return slot;
}
} // namespace

std::shared_ptr<UserDefaults> standardUserDefaults() {
    std::lock_guard lock(defaultsMutex);
    auto& slot = defaultsSlot();
    // Made under the lock, so concurrent first callers share one instance. After
    // setStandardUserDefaults(nullptr) the next call builds a new one.
    if (!slot) {
        slot = std::make_shared<JSONFileUserDefaults>(directories::config(processEnvironment()) / "UserDefaults.json");
    }
    return slot;
}

void setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults) {
    std::lock_guard lock(defaultsMutex);
    defaultsSlot() = std::move(defaults);
}

} // namespace kestrova
