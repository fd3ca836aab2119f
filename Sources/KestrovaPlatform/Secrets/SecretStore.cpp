/*
 * Keeps secrets under a service and an account, either as JSON files on disk or in a map in
 * memory. The file store hashes the two names into a file name, writes both names and the Base64
 * data into the file, and on reading checks them against what was asked. Each store guards its
 * state with its own mutex and reports results as status codes. One store for the whole process is
 * built on first use and can be swapped.
 */
#include "KestrovaPlatform/Secrets/SecretStore.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "KestrovaPlatform/Base/Base64.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {
namespace {

constexpr auto privateFolderMode = std::filesystem::perms(0700);
constexpr auto privateFileMode = std::filesystem::perms(0600);

// SHA-256 gives 32 bytes, so the name is 64 hex digits plus ".secret", whatever the length or
// characters of the inputs.
std::string digestName(const std::string& service, const std::string& account) {
    // The NUL keeps ("ab", "c") and ("a", "bc") apart.
    std::string input = service;
    input.push_back('\0');
    input += account;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        name.push_back(hex[digest[i] >> 4]);
        name.push_back(hex[digest[i] & 0x0F]);
    }
    return name + ".secret";
}

} // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileSecretStore::defaultFolder(const Environment& environment) {
    return directories::config(environment) / "Secrets";
}

std::filesystem::path FileSecretStore::itemFile(const std::string& service, const std::string& account) const {
    return folder_ / digestName(service, account);
}

SecretReadResult FileSecretStore::read(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto file = itemFile(service, account);
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return {secretStatus::itemNotFound, std::nullopt};
    auto bytes = filesystem::readFile(file);
    if (!bytes) return {secretStatus::ioError, std::nullopt};
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, tested next.
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {secretStatus::decodeFailure, std::nullopt};
    // A key of the wrong JSON type counts as missing, so get never throws on a number or an
    // object.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto found = parsed.find(key);
        if (found == parsed.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto storedService = field("service");
    const auto storedAccount = field("account");
    const auto encoded = field("data");
    if (!storedService || !storedAccount || !encoded) return {secretStatus::decodeFailure, std::nullopt};
    // The names inside the file decide: a file copied or renamed to another item's name reads as
    // not found instead of yielding the wrong secret.
    if (*storedService != service || *storedAccount != account) return {secretStatus::itemNotFound, std::nullopt};
    auto data = base64::decode(*encoded);
    if (!data) return {secretStatus::decodeFailure, std::nullopt};
    return {secretStatus::success, std::string(data->begin(), data->end())};
}

std::int32_t FileSecretStore::write(const std::string& service, const std::string& account, std::string_view data) {
    std::lock_guard lock(mutex_);
    // Base64, because a JSON string must be UTF-8 while the data may be any bytes.
    nlohmann::json item = {{"service", service}, {"account", account}, {"data", base64::encode(data)}};
    std::string bytes;
    // Serialized before the disk is touched, so names that cannot be encoded leave the folder and
    // the old item as they were.
    try {
        bytes = item.dump();
    } catch (const nlohmann::json::exception&) {
        return secretStatus::invalidParameter; // service or account is not UTF-8
    }
    try {
        filesystem::createDirectories(folder_, privateFolderMode);
        // A folder that existed before, made wide by an older version or a restored backup, is narrowed too.
        (void)filesystem::narrowPermissions(folder_, privateFolderMode);
        filesystem::writeFileAtomically(itemFile(service, account), bytes, privateFileMode);
    } catch (const std::system_error&) {
        return secretStatus::ioError;
    }
    return secretStatus::success;
}

std::int32_t FileSecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // False means either a failure or no such file; only the failure sets the error code, which
    // the next line uses to tell them apart.
    if (std::filesystem::remove(itemFile(service, account), error)) return secretStatus::success;
    return error ? secretStatus::ioError : secretStatus::itemNotFound;
}

SecretReadResult InMemorySecretStore::read(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    // Misses are counted too.
    ++reads_;
    auto found = items_.find({service, account});
    if (found == items_.end()) return {secretStatus::itemNotFound, std::nullopt};
    return {secretStatus::success, found->second};
}

std::int32_t InMemorySecretStore::write(const std::string& service, const std::string& account,
                                        std::string_view data) {
    std::lock_guard lock(mutex_);
    ++writes_;
    // Counted as a write, but returned before the map is touched, so the old data stays.
    if (writeFailure_) return *writeFailure_;
    items_[{service, account}] = std::string(data);
    return secretStatus::success;
}

std::int32_t InMemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    ++removes_;
    return items_.erase({service, account}) > 0 ? secretStatus::success : secretStatus::itemNotFound;
}

void InMemorySecretStore::failWrites(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    writeFailure_ = status;
}

std::size_t InMemorySecretStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::size_t InMemorySecretStore::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t InMemorySecretStore::removeCount() const {
    std::lock_guard lock(mutex_);
    return removes_;
}

namespace {
// Guards the pointer only; calls on the store itself use the store's own mutex.
std::mutex standardMutex;
std::shared_ptr<SecretStore> standardStore;
} // namespace

// Callers share ownership, so a store obtained here stays alive after setStandardSecretStore
// replaces it.
std::shared_ptr<SecretStore> standardSecretStore() {
    std::lock_guard lock(standardMutex);
    if (!standardStore) {
        standardStore = std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder(processEnvironment()));
    }
    return standardStore;
}

// Passing null makes the next standardSecretStore call build a new file store.
void setStandardSecretStore(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(standardMutex);
    standardStore = std::move(store);
}

} // namespace kestrova
