/*
 * Checks how folders and language settings are derived from environment variables. The functions
 * take an Environment value, so the cases need not touch the variables of the test process. Only
 * the search for resources looks at real folders, built in a temporary directory.
 */
#include <gtest/gtest.h>

#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

TEST(Directories, FollowXDGWithHomeFallbacks) {
    const Environment onlyHome{{"HOME", "/h"}};
    EXPECT_EQ(directories::applicationSupport(onlyHome), "/h/.local/share/Kestrova");
    EXPECT_EQ(directories::config(onlyHome), "/h/.config/Kestrova");
    EXPECT_EQ(directories::logs(onlyHome), "/h/.local/state/Kestrova/Logs");

    const Environment xdg{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}};
    EXPECT_EQ(directories::applicationSupport(xdg), "/d/Kestrova");
    // The user's data root, without the program's own folder appended.
    EXPECT_EQ(directories::userApplicationSupport(xdg), "/d");
    EXPECT_EQ(directories::config(xdg), "/c/Kestrova");
    EXPECT_EQ(directories::logs(xdg), "/s/Kestrova/Logs");

    // Relative XDG values are ignored, as the XDG rules require.
    const Environment relative{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}};
    EXPECT_EQ(directories::applicationSupport(relative), "/h/.local/share/Kestrova");
    // The override is used as it stands and works even without HOME.
    EXPECT_EQ(directories::resources(Environment{{"KESTROVA_RESOURCES_DIR", "/r"}}), "/r");
}

TEST(Directories, FindResourcesInABuildTreeAndInAnInstalledLayout) {
    testing::TemporaryDirectory root;
    std::filesystem::create_directories(root.path() / "build" / "Resources");
    std::filesystem::create_directories(root.path() / "usr" / "bin");
    EXPECT_EQ(directories::resourcesBeside(root.path() / "build"), root.path() / "build" / "Resources");
    // No Resources folder lies beside the binary here, so the answer is ../share/kestrova. That
    // folder was not created, so the path is returned without its having to exist.
    EXPECT_EQ(directories::resourcesBeside(root.path() / "usr" / "bin"), root.path() / "usr" / "share" / "kestrova");
}

TEST(SystemLocaleTests, ReadsPosixVariables) {
    struct Case {
        const char* name;
        Environment environment;
        std::vector<std::string> languages;
        std::string identifier;
    };
    // The encoding after the dot is dropped, and language tags use a hyphen where the identifier
    // keeps the underscore. LC_ALL beats LANG, while LANGUAGE changes the list of languages but
    // not the identifier. The C locale counts as no preference.
    const Case cases[] = {
        {"lang", {{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}, "zh_CN"},
        {"lc_all wins", {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}, {"en-US"}, "en_US"},
        {"language list", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_TW:en"}}, {"zh-TW", "en"}, "en_US"},
        {"C locale", {{"LANG", "C.UTF-8"}}, {}, ""},
        {"nothing", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PosixSystemLocale locale(c.environment);
        EXPECT_EQ(locale.preferredLanguages(), c.languages);
        EXPECT_EQ(locale.currentLocaleIdentifier(), c.identifier);
    }
}

} // namespace
} // namespace kestrova
