#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

TEST(UserDefaultsReading, BoolReadingOfEveryKindOfValue) {
    struct Case {
        const char* name;
        nlohmann::json stored;
        bool expected;
    };
    const Case cases[] = {
        {"true", true, true},
        {"false", false, false},
        {"integer one", 1, true},
        {"integer zero", 0, false},
        {"fraction", 0.5, true},
        {"YES", "YES", true},
        {"true text mixed case", "True", true},
        {"no", "no", false},
        {"numeric text", " 2 ", true},
        {"zero text", "0", false},
        {"other text", "enabled", false},
        {"array", nlohmann::json::array({1}), false},
        {"dictionary", nlohmann::json{{"a", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        defaults.set("k", c.stored);
        EXPECT_EQ(defaults.boolForKey("k"), c.expected);
    }
    EXPECT_FALSE(InMemoryUserDefaults().boolForKey("absent"));
}

TEST(UserDefaultsReading, IntegerReadingSaturatesOutOfRangeNumbers) {
    struct Case {
        const char* name;
        nlohmann::json stored;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"huge float", 1e300, std::numeric_limits<std::int64_t>::max()},
        {"huge negative float", -1e300, std::numeric_limits<std::int64_t>::min()},
        {"huge text", "1e300", std::numeric_limits<std::int64_t>::max()},
        {"unsigned beyond int64", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
        {"negative fraction truncates", -2.9, -2},
        {"nan text", "nan", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryUserDefaults defaults;
        defaults.set("k", c.stored);
        EXPECT_EQ(defaults.integerForKey("k"), c.expected);
    }
}

TEST(UserDefaultsReading, TypedReaders) {
    InMemoryUserDefaults defaults;
    defaults.set("double", 2.9);
    defaults.set("text", "42");
    defaults.set("number", 7);
    defaults.setData("data", {1, 2, 3});
    EXPECT_EQ(defaults.integerForKey("double"), 2);
    EXPECT_EQ(defaults.integerForKey("text"), 42);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey("text"), 42.0);
    EXPECT_EQ(defaults.stringForKey("number"), "7");
    EXPECT_EQ(defaults.stringForKey("data"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("data"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(defaults.arrayForKey("text"), std::nullopt);
    defaults.set("text", nullptr);
    EXPECT_FALSE(defaults.hasObject("text"));
}

TEST(JSONFileUserDefaultsTests, PersistsEveryTypePrivatelyAndReloads) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "config/Kestrova/UserDefaults.json";
    {
        JSONFileUserDefaults defaults(file);
        defaults.setBool("flag", true);
        defaults.setString("name", "你好");
        defaults.setData("blob", {0, 255, 7});
        defaults.set("list", nlohmann::json::array({"a", 1}));
        defaults.remove("missing");
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    JSONFileUserDefaults reloaded(file);
    EXPECT_TRUE(reloaded.boolForKey("flag"));
    EXPECT_EQ(reloaded.stringForKey("name"), "你好");
    EXPECT_EQ(reloaded.dataForKey("blob"), (std::vector<std::uint8_t>{0, 255, 7}));
    EXPECT_EQ(reloaded.arrayForKey("list"), nlohmann::json::array({"a", 1}));
    EXPECT_EQ(reloaded.keys().size(), 4u);
}

TEST(JSONFileUserDefaultsTests, UnreadableFileReadsEmpty) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    filesystem::writeFileAtomically(file, "{not json");
    JSONFileUserDefaults defaults(file);
    EXPECT_TRUE(defaults.keys().empty());
}

} // namespace
} // namespace kestrova
