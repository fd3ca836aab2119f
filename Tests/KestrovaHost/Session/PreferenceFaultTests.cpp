// The user's preferences when their file cannot be written: launch and the menu go on with the choice in memory,
// say on the console what was not stored, and leave what the file held before as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "ShellTestSupport.h"

namespace kestrova {
namespace {

using filesystem::FileOperation;
using testing::ShellFixture;
using testing::TemporaryDirectory;

std::string fileText(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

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
            delegate.preferencesQueue()->waitUntilIdle();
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

// A first launch seeds the output language and the learning defaults. Their write waits on the disk (it syncs the
// file and its folder), so it runs off the main thread; what the launch chose is in effect at once and is in the
// file once the write is done.
TEST(PreferenceFaultTest, AFirstLaunchStoresTheSeededPreferencesOffTheMainThread) {
    TemporaryDirectory folder;
    const std::filesystem::path file = folder / "Defaults.json";
    std::mutex mutex;
    std::vector<std::thread::id> writers;
    filesystem::ScopedFaultHook recording([&](FileOperation operation, const std::filesystem::path& path) {
        if (operation == FileOperation::sync && path.filename().string().find("Defaults.json") != std::string::npos) {
            std::lock_guard lock(mutex);
            writers.push_back(std::this_thread::get_id());
        }
        return 0;
    });
    ShellFixture shell;
    shell.locale = FixedSystemLocale({"en-US"}, "en_US");
    shell.configure = [&](AppDelegate::Platform& platform) {
        platform.defaults = std::make_shared<JSONFileUserDefaults>(file);
    };
    AppDelegate& delegate = shell.make();
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::english);
    EXPECT_EQ(shell.application.statusItems().size(), 1u);
    delegate.preferencesQueue()->waitUntilIdle();
    shell.pump();
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(writers.empty());
        for (const std::thread::id writer : writers) EXPECT_NE(writer, std::this_thread::get_id());
    }
    JSONFileUserDefaults stored(file);
    EXPECT_EQ(stored.stringForKey("selectedOutputLanguage"), "english");
    EXPECT_TRUE(stored.boolForKey(VoiceQualityFeatureFlags::productionLearningRolloutKey));
}

// A first launch that dies while its write is under way leaves the file as it was; the next launch seeds the same
// preferences again and stores them beside what the file held.
TEST(PreferenceFaultTest, ALaunchThatDiesMidWriteLeavesTheFileAndTheNextLaunchStoresTheSeeds) {
    // The child runs this test again from the top and finds the parent's folder in its environment.
    constexpr const char* folderVariable = "KESTROVA_TEST_DYING_LAUNCH_FOLDER";
    const char* inherited = std::getenv(folderVariable);
    TemporaryDirectory folder;
    const std::filesystem::path file = (inherited ? std::filesystem::path(inherited) : folder.path()) / "Defaults.json";
    if (!inherited) {
        JSONFileUserDefaults(file).setString("selectedRewriteStyle", "calm");
        ::setenv(folderVariable, folder.path().c_str(), 1);
    }
    const std::string before = fileText(file);
    // The launch in a process of its own: gtest's "threadsafe" style starts this program afresh for it, so the
    // child has the worker threads the write runs on (a fork would copy only this thread).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto launchDyingMidWrite = [&] {
        filesystem::ScopedFaultHook dying([&](FileOperation operation, const std::filesystem::path& path) {
            if (operation == FileOperation::sync && path.filename().string().find("Defaults.json") != std::string::npos) {
                ::_exit(3); // written, not yet renamed into place
            }
            return 0;
        });
        ShellFixture shell;
        shell.locale = FixedSystemLocale({"en-US"}, "en_US");
        shell.configure = [&](AppDelegate::Platform& platform) {
            platform.defaults = std::make_shared<JSONFileUserDefaults>(file);
        };
        shell.launch();
    };
    EXPECT_EXIT(launchDyingMidWrite(), ::testing::ExitedWithCode(3), "");
    ::unsetenv(folderVariable);
    EXPECT_EQ(fileText(file), before);

    ShellFixture shell;
    shell.locale = FixedSystemLocale({"en-US"}, "en_US");
    shell.configure = [&](AppDelegate::Platform& platform) {
        platform.defaults = std::make_shared<JSONFileUserDefaults>(file);
    };
    AppDelegate& delegate = shell.launch();
    EXPECT_EQ(delegate.state().selectedRewriteStyle, VoiceRewriteStyle::calm);
    JSONFileUserDefaults stored(file);
    EXPECT_EQ(stored.stringForKey("selectedOutputLanguage"), "english");
    EXPECT_TRUE(stored.boolForKey(VoiceQualityFeatureFlags::productionLearningRolloutKey));
    EXPECT_EQ(stored.stringForKey("selectedRewriteStyle"), "calm");
}

} // namespace
} // namespace kestrova
