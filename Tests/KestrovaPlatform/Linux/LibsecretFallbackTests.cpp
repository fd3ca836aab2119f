// Secrets when no Secret Service answers (the session bus address leads nowhere): the private file store keeps
// them, and one console line says so however many calls follow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

class NoSessionBus {
public:
    explicit NoSessionBus(const std::filesystem::path& nowhere) {
        // The value is copied into saved_ before setenv runs, since the pointer getenv returned
        // may not survive a change of the environment.
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
    }
    ~NoSessionBus() {
        if (saved_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

private:
    // Empty when the variable was not set at all, which differs from set to "": the destructor
    // then unsets it instead of leaving an empty address behind.
    std::optional<std::string> saved_;
};

TEST(LibsecretFallback, KeepsSecretsInThePrivateFileStoreAndSaysSoOnce) {
    testing::TemporaryDirectory folder;
    // Declared before the store, so the dead address is in place when the store is built and is
    // undone after the store is gone.
    NoSessionBus noBus(folder / "no-bus");
    auto files = std::make_shared<FileSecretStore>(folder / "Secrets");
    // A secret an earlier run kept in the file.
    ASSERT_EQ(files->write("com.kestrova.old", "user", "kept"), secretStatus::success);
    auto console = std::make_shared<CapturingConsole>();
    LibsecretSecretStore store(files, console);

    EXPECT_EQ(store.read("com.kestrova.old", "user").data, std::optional<std::string>("kept"));
    // The explicit length keeps all four bytes, a, NUL, b and 0xFF; built from the pointer alone,
    // the string would end at the NUL and hold just "a".
    const std::string binary("a\0b\xff", 4);
    EXPECT_EQ(store.write("com.kestrova.new", "user", binary), secretStatus::success);
    EXPECT_EQ(store.read("com.kestrova.new", "user").data, std::optional<std::string>(binary));
    EXPECT_TRUE(std::filesystem::exists(files->itemFile("com.kestrova.new", "user")));
    EXPECT_EQ(store.remove("com.kestrova.new", "user"), secretStatus::success);
    EXPECT_EQ(store.read("com.kestrova.new", "user").status, secretStatus::itemNotFound);
    EXPECT_FALSE(store.usesSecretService());

    // Five reads, writes and removals have gone through the store by now, and they share this one
    // line.
    ASSERT_EQ(console->errorLines().size(), 1U);
    EXPECT_NE(console->errorLines()[0].find("no Secret Service answers"), std::string::npos);
    EXPECT_NE(console->errorLines()[0].find((folder / "Secrets").string()), std::string::npos);
    EXPECT_TRUE(console->outputLines().empty());
}

} // namespace
} // namespace kestrova
