// Secrets in the fixture's Secret Service (gnome-keyring, unlocked): a round trip of binary data, the item visible
// to other clients of the service, and a secret an earlier version kept in the file store.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

// What another client of the service reads for the item (secret-tool prints the secret as stored).
std::string lookedUpBySecretTool(const std::string& service, const std::string& account) {
    return testing::commandOutput("secret-tool lookup service '" + service + "' account '" + account + "'");
}

TEST(LibsecretSecretStore, RoundTripsThroughTheSecretServiceAndReadsOldFileSecrets) {
    KESTROVA_REQUIRE_DESKTOP();
    testing::TemporaryDirectory folder;
    auto files = std::make_shared<FileSecretStore>(folder / "Secrets");
    auto console = std::make_shared<CapturingConsole>();
    LibsecretSecretStore store(files, console);
    ASSERT_TRUE(store.usesSecretService());

    const std::string service = "com.kestrova.test." + std::to_string(::getpid());
    EXPECT_EQ(store.read(service, "user").status, secretStatus::itemNotFound);
    EXPECT_EQ(store.write(service, "user", "first"), secretStatus::success);
    EXPECT_EQ(lookedUpBySecretTool(service, "user"), "first");
    const std::string binary("\x01\0secret\xfe", 9);
    EXPECT_EQ(store.write(service, "user", binary), secretStatus::success); // replaces, never duplicates
    EXPECT_EQ(store.read(service, "user").data, std::optional<std::string>(binary));
    EXPECT_EQ(store.read(service, "other").status, secretStatus::itemNotFound);
    EXPECT_FALSE(std::filesystem::exists(files->itemFile(service, "user"))); // nothing in the clear-ish file
    EXPECT_EQ(store.remove(service, "user"), secretStatus::success);
    EXPECT_EQ(store.read(service, "user").status, secretStatus::itemNotFound);
    EXPECT_EQ(store.remove(service, "user"), secretStatus::itemNotFound);

    // A secret kept in the file by an earlier version is still read, and moves into the service when written.
    ASSERT_EQ(files->write(service, "legacy", "from-file"), secretStatus::success);
    EXPECT_EQ(store.read(service, "legacy").data, std::optional<std::string>("from-file"));
    EXPECT_EQ(store.write(service, "legacy", "updated"), secretStatus::success);
    EXPECT_FALSE(std::filesystem::exists(files->itemFile(service, "legacy")));
    EXPECT_EQ(store.read(service, "legacy").data, std::optional<std::string>("updated"));
    EXPECT_EQ(store.remove(service, "legacy"), secretStatus::success);

    EXPECT_TRUE(console->errorLines().empty());
}

} // namespace
} // namespace kestrova
