// Secret items (the keychain's generic passwords): bytes stored under a service and an account. Statuses are the
// keychain's codes, so callers can report them as the platform would (0 success, -25300 item not found).
// Implementations are safe to call from any thread; each call is atomic with respect to the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

namespace secretStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t ioError = -36;
inline constexpr std::int32_t invalidParameter = -50;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t decodeFailure = -26275;
} // namespace secretStatus

struct SecretReadResult {
    std::int32_t status = secretStatus::itemNotFound;
    // Present exactly when status is success.
    std::optional<std::string> data;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual SecretReadResult read(const std::string& service, const std::string& account) const = 0;
    // Adds the item or replaces its data in one step; when it fails, the item keeps its old data.
    virtual std::int32_t write(const std::string& service, const std::string& account, std::string_view data) = 0;
    // Removes the item; itemNotFound when there was none.
    virtual std::int32_t remove(const std::string& service, const std::string& account) = 0;
};

// The Linux store: one file per item (mode 0600, replaced atomically) in a private folder (mode 0700). File names
// are digests of service and account, so neither can steer the path.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path folder);
    // <config folder>/Secrets.
    static std::filesystem::path defaultFolder(const Environment& environment);

    SecretReadResult read(const std::string& service, const std::string& account) const override;
    std::int32_t write(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t remove(const std::string& service, const std::string& account) override;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path itemFile(const std::string& service, const std::string& account) const;

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
};

// For tests: items in memory, with counters and a write failure the test can switch on.
class InMemorySecretStore final : public SecretStore {
public:
    SecretReadResult read(const std::string& service, const std::string& account) const override;
    std::int32_t write(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t remove(const std::string& service, const std::string& account) override;

    // While set, every write fails with this status and changes nothing.
    void failWrites(std::optional<std::int32_t> status);
    std::size_t readCount() const;
    std::size_t writeCount() const;
    std::size_t removeCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<std::int32_t> writeFailure_;
    mutable std::size_t reads_ = 0;
    std::size_t writes_ = 0;
    std::size_t removes_ = 0;
};

// The process-wide store (a FileSecretStore in the user's config folder unless replaced).
std::shared_ptr<SecretStore> standardSecretStore();
void setStandardSecretStore(std::shared_ptr<SecretStore> store);

} // namespace kestrova
