// The user's preferences when their file cannot be written: launch and the menu go on with the choice in memory,
// say on the console what was not stored, and leave what the file held before as it was.
#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <iterator>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "ShellTestSupport.h"

namespace kestrova {
namespace {

using filesystem::FileOperation;
using testing::ShellFixture;

bool hasErrorLine(const CapturingConsole& console, const std::string& text) {
    for (const std::string& line : console.errorLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(PreferenceFaultTest, AFailedWriteAtLaunchOrFromTheMenuKeepsTheChoiceInMemoryAndTheFileIntact) {
    struct Case {
        std::string name;
        FileOperation operation;
        int error;
    };
    const std::vector<Case> cases{
        {"write fails with EIO", FileOperation::write, EIO},
        {"rename fails with ENOSPC", FileOperation::rename, ENOSPC},
        {"open fails with EMFILE", FileOperation::open, EMFILE},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        const std::filesystem::path file = shell.folder / "Defaults.json";
        auto defaults = std::make_shared<JSONFileUserDefaults>(file);
        defaults->setString("selectedRewriteStyle", "calm");
        shell.defaults = nullptr;
        shell.locale = FixedSystemLocale({"en-US"}, "en_US");
        std::string before;
        {
            std::ifstream stream(file);
            before.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        }
        ASSERT_NE(before.find("calm"), std::string::npos) << test.name;
        {
            // The application read its file at start; from now on writing it fails.
            std::shared_ptr<UserDefaults> faulty = std::make_shared<JSONFileUserDefaults>(file);
            filesystem::ScopedFaultHook hook([&](FileOperation operation, const std::filesystem::path& path) {
                return operation == test.operation && path.filename() != "Shortcut.jsonl" &&
                               path.string().find("Defaults") != std::string::npos
                           ? test.error
                           : 0;
            });
            AppDelegate::Platform platform{shell.mainQueue,   shell.context,     shell.sleeper,     shell.clock,
                                           shell.application, shell.application, shell.application, shell.application,
                                           shell.desktop,     shell.locale,      *shell.shortcutLogger,
                                           shell.environment, faulty,            shell.bundleInfo,  shell.folder.path(),
                                           shell.session,     shell.secrets,     shell.crashReporter,
                                           shell.updateFacility, shell.console};
            platform.captionPanel = shell.overlay;
            AppDelegate delegate(std::move(platform));
            delegate.applicationDidFinishLaunching();
            shell.pump();
            EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::english) << test.name;
            EXPECT_EQ(delegate.state().selectedRewriteStyle, VoiceRewriteStyle::calm) << test.name;
            EXPECT_EQ(shell.application.statusItems().size(), 1u) << test.name;
            EXPECT_TRUE(hasErrorLine(*shell.console, "could not store the output language")) << test.name;

            delegate.statusMenu().selectOutputStyle(*delegate.statusMenu().outputStyleMenuItems.at(
                VoiceRewriteStyle::socialExpert));
            EXPECT_EQ(delegate.state().selectedRewriteStyle, VoiceRewriteStyle::socialExpert) << test.name;
            EXPECT_TRUE(hasErrorLine(*shell.console, "could not store the output style")) << test.name;
        }
        std::ifstream stream(file);
        const std::string after((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        EXPECT_EQ(after, before) << test.name;
    }
}

} // namespace
} // namespace kestrova
