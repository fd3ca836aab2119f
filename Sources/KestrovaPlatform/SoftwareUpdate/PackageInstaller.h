// Installing a downloaded package file. PackageKitInstaller asks PackageKit over the system bus to install it, as
// desktop software centres do (PackageKit asks the user for authorisation through polkit).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrova {

struct PackageInstallOutcome {
    enum class Kind {
        installed,
        // Nothing answers for PackageKit on the bus (or there is no bus): the user installs the file themselves.
        unavailable,
        // PackageKit answered and the installation failed or was refused (detail says why).
        failed,
    };
    Kind kind = Kind::failed;
    std::string detail;
};

class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;
    // Starts installing `package` and returns at once; `completion` runs once, on a thread of the installer's own.
    virtual void install(const std::filesystem::path& package, std::function<void(PackageInstallOutcome)> completion) = 0;
};

class PackageKitInstaller final : public PackageInstaller {
public:
    struct Options {
        // The bus to find PackageKit on; none for the system bus.
        std::optional<std::string> busAddress;
        // How long a call may take before PackageKit counts as not answering.
        int callTimeoutMilliseconds = 25000;
        // How long the whole transaction may take, the user's authorisation included.
        int transactionTimeoutSeconds = 15 * 60;
    };

    explicit PackageKitInstaller(Options options);
    PackageKitInstaller() : PackageKitInstaller(Options{}) {}
    // Waits for an installation still running.
    ~PackageKitInstaller() override;

    void install(const std::filesystem::path& package, std::function<void(PackageInstallOutcome)> completion) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova
