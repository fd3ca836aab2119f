/*
 * Checks that the info file is looked up in the resources folder named by the environment and read
 * as a JSON object, with an empty object for a missing file or other content, and that the system
 * version string begins with the system's name.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KestrovaPlatform/Base/ProcessInfo.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

TEST(ProcessInfoTests, InfoDictionaryIsTheObjectOfTheInstalledInfoFile) {
    testing::TemporaryDirectory temporary;
    Environment environment = temporary.isolatedEnvironment();
    // Points the lookup at the temporary folder, so no installed file is read.
    environment["KESTROVA_RESOURCES_DIR"] = (temporary.path() / "Resources").string();
    EXPECT_EQ(mainBundleInfoFile(environment), temporary.path() / "Resources/Info.json");

    struct Case {
        const char* name;
        const char* content; // null: no file
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"missing file", nullptr, nlohmann::json::object()},
        {"object", R"({"KestrovaControlPlaneURL":"https://cp.example.com","Build":7})",
         {{"KestrovaControlPlaneURL", "https://cp.example.com"}, {"Build", 7}}},
        {"not JSON", "{oops", nlohmann::json::object()},
        {"array instead of object", "[1,2]", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so no case can read the file of the one before.
        std::filesystem::remove_all(temporary.path() / "Resources");
        if (c.content != nullptr) {
            std::filesystem::create_directories(temporary.path() / "Resources");
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before it is read.
            std::ofstream(temporary.path() / "Resources/Info.json") << c.content;
        }
        EXPECT_EQ(mainBundleInfoDictionary(environment), c.expected);
    }
}

TEST(ProcessInfoTests, OperatingSystemVersionNamesTheSystemAndRelease) {
    const std::string version = operatingSystemVersionString();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(version.rfind("Linux ", 0), 0u) << version;
    EXPECT_GT(version.size(), std::string("Linux ").size());
}

} // namespace
} // namespace kestrova
