// Opening URLs through a stand-in for xdg-open that records its arguments: the URL reaches it as one argument,
// untouched by any shell, and only web and mail URLs reach it at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "KestrovaPlatform/Linux/XdgWorkspaceURLOpener.h"
#include "KestrovaPlatform/Process/ChildProcess.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

class XdgWorkspaceURLOpenerTest : public ::testing::Test {
protected:
    // An opener that writes each argument on a line of its own to `arguments`, then exits with `status`.
    std::filesystem::path writeOpener(int status, const std::string& extra = "") {
        const auto script = folder_ / "opener";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                              << (folder_ / "arguments").string() << "'; done\n"
                              << extra << "exit " << status << "\n";
        ::chmod(script.c_str(), 0755);
        return script;
    }
    std::string recordedArguments() const {
        std::ifstream in(folder_ / "arguments");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    Environment environment() const { return {{"PATH", "/usr/bin:/bin"}}; }

    testing::TemporaryDirectory folder_;
};

TEST_F(XdgWorkspaceURLOpenerTest, HandsAllowedURLsOnAsOneArgumentWithoutAShell) {
    XdgWorkspaceURLOpener opener(environment(), XdgWorkspaceURLOpener::defaultSchemes(), writeOpener(0));
    const std::string url = "https://example.com/a?b=1&c=$(id>" + (folder_ / "pwned").string() + ");d='e'`f`";
    EXPECT_TRUE(opener.openURL(url));
    EXPECT_TRUE(opener.openURL("MAILTO:someone@example.com"));
    EXPECT_EQ(recordedArguments(), url + "\nMAILTO:someone@example.com\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "pwned"));
}

TEST_F(XdgWorkspaceURLOpenerTest, RefusesOtherSchemesAndMalformedURLsWithoutRunningAnything) {
    XdgWorkspaceURLOpener opener(environment(), XdgWorkspaceURLOpener::defaultSchemes(), writeOpener(0));
    const char* refused[] = {
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "https://exa mple.com",
        "https://example.com/\n--help",
        "--help",
        "https:",
        "example.com",
        "",
    };
    for (const char* url : refused) EXPECT_FALSE(opener.openURL(url)) << url;
    EXPECT_EQ(recordedArguments(), "");
}

TEST_F(XdgWorkspaceURLOpenerTest, ReportsAFailingOrMissingOpenerAndTrustsOneStillRunning) {
    XdgWorkspaceURLOpener failing(environment(), XdgWorkspaceURLOpener::defaultSchemes(), writeOpener(4));
    EXPECT_FALSE(failing.openURL("https://example.com"));

    XdgWorkspaceURLOpener missing(environment(), XdgWorkspaceURLOpener::defaultSchemes(), folder_ / "no-opener");
    EXPECT_FALSE(missing.openURL("https://example.com"));
    XdgWorkspaceURLOpener nothingInPath({{"PATH", folder_.path().string()}});
    EXPECT_FALSE(nothingInPath.openURL("https://example.com"));

    // A handler that stays in the foreground: the page counts as opened; the handler goes on in the background.
    XdgWorkspaceURLOpener lingering(environment(), XdgWorkspaceURLOpener::defaultSchemes(),
                                    writeOpener(0, "sleep 30\n"), 0.2);
    EXPECT_TRUE(lingering.openURL("https://example.com/slow"));
    terminateAllChildProcesses();
}

} // namespace
} // namespace kestrova
