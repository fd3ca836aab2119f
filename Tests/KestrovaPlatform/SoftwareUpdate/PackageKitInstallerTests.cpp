/*
 * Runs the PackageKit installer against a fake PackageKit on a bus of its own, so no real package
 * is installed. The installer gets the fake's bus address and a package path and answers through a
 * callback, which a helper turns into a plain return value. The tests then compare the outcome
 * with what the fake was told to do and with the files it was asked to install.
 */
#include <gtest/gtest.h>

#include <future>

#include "KestrovaPlatform/SoftwareUpdate/PackageInstaller.h"
#include "Support/FakePackageKit.h"

namespace kestrova {
namespace {

// Blocks until the installer has answered, so the installer, a local, is still alive when the
// callback sets the promise. The 60-second wait is longer than the 30-second transaction limit,
// which leaves the installer time to report its own timeout first.
PackageInstallOutcome installThrough(const std::string& busAddress, const std::filesystem::path& package) {
    PackageKitInstaller installer({.busAddress = busAddress, .callTimeoutMilliseconds = 5000,
                                   .transactionTimeoutSeconds = 30});
    std::promise<PackageInstallOutcome> answered;
    installer.install(package, [&answered](PackageInstallOutcome outcome) { answered.set_value(outcome); });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
}

TEST(PackageKitInstaller, HandsTheFileToPackageKitAndReportsHowItEnded) {
    struct Case {
        const char* name;
        testing::FakePackageKit::Mode mode;
        PackageInstallOutcome::Kind expected;
        // Whether the fake should have received an install call; a refused install was still asked
        // for, an absent service was not.
        bool asked;
    };
    const Case cases[] = {
        {"installed", testing::FakePackageKit::Mode::succeed, PackageInstallOutcome::Kind::installed, true},
        {"refused", testing::FakePackageKit::Mode::fail, PackageInstallOutcome::Kind::failed, true},
        {"no PackageKit on the bus", testing::FakePackageKit::Mode::absent, PackageInstallOutcome::Kind::unavailable,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakePackageKit packageKit(c.mode);
        ASSERT_FALSE(packageKit.address().empty()) << "dbus-daemon did not start";
        // With the service absent, nothing registers on the bus, so there is no readiness to
        // check.
        if (c.mode != testing::FakePackageKit::Mode::absent) {
            ASSERT_TRUE(packageKit.isReady());
        }
        const std::filesystem::path package = "/var/tmp/kestrova_0.2.0.deb";
        const PackageInstallOutcome outcome = installThrough(packageKit.address(), package);
        EXPECT_EQ(outcome.kind, c.expected) << outcome.detail;
        if (c.mode == testing::FakePackageKit::Mode::fail) {
            // The service's own error text has to reach the caller in the detail.
            EXPECT_NE(outcome.detail.find("Not authorized"), std::string::npos);
        }
        const auto calls = packageKit.installedFiles();
        if (c.asked) {
            // Exactly one call with exactly one path, so a repeated request would fail the case.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], std::vector<std::string>{package.string()});
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST(PackageKitInstaller, NoBusAtAllMeansUnavailable) {
    // Here the connection itself fails, unlike the absent case above, where the bus runs but has
    // no PackageKit on it; both give the same kind.
    const PackageInstallOutcome outcome = installThrough("unix:path=/nonexistent/kestrova-bus", "/tmp/k.deb");
    EXPECT_EQ(outcome.kind, PackageInstallOutcome::Kind::unavailable) << outcome.detail;
}

} // namespace
} // namespace kestrova
