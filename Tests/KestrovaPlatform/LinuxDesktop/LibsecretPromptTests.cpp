// A Secret Service whose default keyring does not exist yet (gnome-keyring started without unlocking, on a session
// bus of its own): storing an item needs the keyring created, and the desktop's prompter asks for its password on the
// fixture's display, where nobody answers. The store gives up after its deadline with one line, and the next call
// does not wait for the abandoned one.
//
// The calls run in a fresh process (a gtest death test), since a process keeps its first session bus; a call that
// never returns ends that process by an alarm instead of hanging the suite.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

constexpr const char* kPrivateBusVariable = "KESTROVA_TEST_PROMPTING_KEYRING_BUS";
constexpr std::chrono::milliseconds kDeadline{1500};

// A session bus and a gnome-keyring-daemon on it with an empty keyrings folder, so no default keyring; stopped by
// process id.
class KeyringWithoutDefault {
public:
    KeyringWithoutDefault() {
        const std::string bus = testing::commandOutput("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        const auto lineEnd = bus.find('\n');
        if (lineEnd == std::string::npos) return;
        address_ = bus.substr(0, lineEnd);
        busPid_ = std::atoi(bus.c_str() + lineEnd + 1);
        const auto home = folder_ / "home";
        const auto runtime = folder_ / "runtime";
        std::filesystem::create_directories(home / ".local" / "share");
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        keyringPid_ = ::fork();
        if (keyringPid_ == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string ask = "dbus-send --bus='" + address_ +
                                "' --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner "
                                "string:org.freedesktop.secrets >/dev/null 2>&1";
        started_ = desktoptesting::eventually([&] { return std::system(ask.c_str()) == 0; }, 20);
    }
    ~KeyringWithoutDefault() {
        if (keyringPid_ > 0) {
            ::kill(keyringPid_, SIGTERM);
            ::waitpid(keyringPid_, nullptr, 0);
        }
        if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    }
    bool started() const { return started_; }
    const std::string& address() const { return address_; }

private:
    testing::TemporaryDirectory folder_;
    std::string address_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    bool started_ = false;
};

// In the fresh process: store an item (which needs the prompt), then store again; exit 0 when both fail cleanly
// within their deadlines with one line each.
[[noreturn]] void storeWhereTheKeyringWantsAPassword(const std::string& busAddress) {
    ::alarm(60); // a call without a deadline never returns
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    testing::TemporaryDirectory folder;
    auto console = std::make_shared<CapturingConsole>();
    int code = 0;
    {
        LibsecretSecretStore store(std::make_shared<FileSecretStore>(folder / "Secrets"), console, kDeadline);
        if (!store.usesSecretService()) {
            std::fprintf(stderr, "the private keyring did not answer\n");
            ::_exit(3);
        }
        for (const char* account : {"first", "second"}) {
            const std::int32_t status = store.write("com.kestrova.test.prompt", account, "secret");
            if (status != secretStatus::ioError) {
                std::fprintf(stderr, "the %s store answered %d\n", account, status);
                code = 1;
            }
        }
        // Nothing went to the file store instead.
        if (std::filesystem::exists(folder / "Secrets") && !std::filesystem::is_empty(folder / "Secrets")) code = 1;
    }
    // One line for each call that ran out of time (the second may be refused at once, the prompt dismissed).
    const auto lines = console->errorLines();
    for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    if (lines.empty() || lines.size() > 2) code = 1;
    for (const auto& line : lines) {
        if (line.find("did not store \"com.kestrova.test.prompt\" within 1.5 s") == std::string::npos) code = 1;
    }
    std::fflush(stderr);
    ::_exit(code);
}

TEST(LibsecretSecretStorePrompt, AStoreThatNeedsAPromptNobodyAnswersFailsAfterItsDeadlineWithOneLine) {
    KESTROVA_REQUIRE_DESKTOP();
    // The death test's process runs this body again from the start: it finds the parent's keyring in the variable.
    std::optional<KeyringWithoutDefault> keyring;
    const char* inherited = std::getenv(kPrivateBusVariable);
    std::string address = inherited ? inherited : "";
    if (!inherited) {
        keyring.emplace();
        if (!keyring->started()) GTEST_SKIP() << "gnome-keyring-daemon did not start on a private bus";
        address = keyring->address();
        ::setenv(kPrivateBusVariable, address.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(storeWhereTheKeyringWantsAPassword(address), ::testing::ExitedWithCode(0), "");
    ::unsetenv(kPrivateBusVariable);
}

} // namespace
} // namespace kestrova
