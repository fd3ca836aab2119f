/*
 * Covers the speech recognition keys from source to use: trimming, completeness, expiry, JSON
 * form, and the choice between environment, user file and bundled file. The store takes a complete
 * environment first, then the user file if there is one, then the bundled copy, and takes the keys
 * from one source without mixing. Keys with a token and an expiry are temporary and are valid only
 * while enough time remains. The last test scans the resource folders to make sure no keys are
 * shipped in them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "KestrovaCore/Recognition/TencentCloudASRCredentialStore.h"
#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using Date = TencentCloudASRCredentials::Date;
using Strings = std::vector<std::string>;

// The string must be one that parseISO8601 accepts, because the optional is dereferenced without a
// check.
Date at(const char* iso) { return *dates::parseISO8601(iso); }

// Whitespace is removed at both ends, including tabs and CR LF pairs, as picked up when keys are
// pasted or read from a file.
TEST(TencentCloudASRCredentials, InitialiserTrimsTheFourStringsButNotTheExpiry) {
    const auto expiry = at("2026-12-13T18:00:00Z");
    TencentCloudASRCredentials keys(" app\n", "\tid ", " key ", "\r\ntok ", expiry);
    EXPECT_EQ(keys.appID, "app");
    EXPECT_EQ(keys.secretID, "id");
    EXPECT_EQ(keys.secretKey, "key");
    EXPECT_EQ(keys.token, "tok");
    EXPECT_EQ(keys.expiresAt, expiry);
}

// The constructor trims first, so a field of only blanks or newlines counts as missing. The names
// are display labels in a fixed order and differ in case from the JSON keys. Completeness means
// that this list is empty.
TEST(TencentCloudASRCredentials, MissingFieldNamesFollowTheFixedOrder) {
    struct Case {
        const char* name;
        TencentCloudASRCredentials keys;
        Strings missing;
    };
    const Case cases[] = {
        {"complete", {"a", "b", "c"}, {}},
        {"all empty", {"", " ", "\n"}, {"AppID", "SecretId", "SecretKey"}},
        {"only app id", {"a", "", ""}, {"SecretId", "SecretKey"}},
        {"only key missing", {"a", "b", ""}, {"SecretKey"}},
        {"token never required", {"a", "b", "c", "", std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.keys.missingFieldNames(), c.missing);
        EXPECT_EQ(c.keys.isComplete(), c.missing.empty());
    }
}

TEST(TencentCloudASRCredentials, TemporaryAndValidity) {
    const auto expiry = at("2026-12-13T18:00:00Z");
    // Exactly 600 seconds remain at this moment. A required margin of 600 fails and 599 passes, so
    // the remaining time must be strictly greater than the margin.
    const auto tenMinutesBefore = expiry - std::chrono::seconds(600);
    const TencentCloudASRCredentials temporary("a", "b", "c", "t", expiry);
    EXPECT_TRUE(temporary.isTemporary());
    EXPECT_FALSE(temporary.isValid(tenMinutesBefore, 600));  // equality is not enough
    EXPECT_TRUE(temporary.isValid(tenMinutesBefore, 599));
    EXPECT_FALSE(temporary.isValid(expiry + std::chrono::seconds(1), 0));

    // An expiry alone does not make keys temporary; the token has to be there too.
    const TencentCloudASRCredentials expiryWithoutToken("a", "b", "c", "", expiry);
    EXPECT_FALSE(expiryWithoutToken.isTemporary());

    const TencentCloudASRCredentials longTerm("a", "b", "c");
    EXPECT_FALSE(longTerm.isTemporary());
    // Without an expiry the margin plays no part, so even a billion seconds is accepted.
    EXPECT_TRUE(longTerm.isValid(at("2100-01-01T00:00:00Z"), 1e9));

    // With 600 seconds left and no margin, the expiry would pass. Only the empty secretID makes
    // these keys invalid.
    const TencentCloudASRCredentials incomplete("a", "", "c", "t", expiry);
    EXPECT_FALSE(incomplete.isValid(tenMinutesBefore, 0));
}

// A clock that counts nanoseconds in 64 bits reaches only about 292 years either side of 1970, so
// 1600 and 9999 fall outside it and are pinned to its ends. The last two cases put expiry and
// current time at opposite ends, where a plain 64-bit subtraction would overflow and could turn
// the answer around.
TEST(TencentCloudASRCredentials, ValidityOfExpiriesPinnedToTheClockLimitsAtAnyDate) {
    struct Case {
        const char* name;
        const char* expiry;
        const char* now;
        bool valid;
    };
    const Case cases[] = {
        {"long expired, read now", "1600-01-01T00:00:00Z", "2026-12-13T18:00:00Z", false},
        {"far future, read now", "9999-12-31T23:59:59Z", "2026-12-13T18:00:00Z", true},
        {"far future, read at the lower limit", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z", true},
        {"long expired, read at the upper limit", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TencentCloudASRCredentials keys("a", "b", "c", "t", at(c.expiry));
        EXPECT_EQ(keys.isValid(at(c.now), 60), c.valid);
    }
}

TEST(TencentCloudASRCredentials, JSONRoundTripKeepsEveryFieldAndLeavesOutAnAbsentExpiry) {
    const TencentCloudASRCredentials temporary("a", "b", "c", "t", at("2026-12-13T18:01:02Z"));
    const auto json = temporary.toJSON();
    EXPECT_EQ(json.at("expiresAt"), "2026-12-13T18:01:02Z");
    EXPECT_EQ(TencentCloudASRCredentials::fromJSON(json), temporary);

    const TencentCloudASRCredentials longTerm("a", "b", "c");
    // An absent expiry is left out, not written as null. The token is still written when empty,
    // which makes four members: appID, secretID, secretKey and token.
    EXPECT_FALSE(longTerm.toJSON().contains("expiresAt"));
    EXPECT_EQ(longTerm.toJSON().size(), 4u);
    EXPECT_EQ(TencentCloudASRCredentials::fromJSON(longTerm.toJSON()), longTerm);
}

// fromJSON is the strict counterpart of toJSON: it keeps padding, requires the token member even
// if empty, and rejects fractional seconds. Key files read through the store are treated more
// loosely, as they may omit the token and have their values trimmed.
TEST(TencentCloudASRCredentials, JSONReadingDoesNotTrimAndRejectsBadShapes) {
    const auto padded = TencentCloudASRCredentials::fromJSON(
        nlohmann::json{{"appID", " a "}, {"secretID", "b"}, {"secretKey", "c"}, {"token", ""}});
    EXPECT_EQ(padded.appID, " a ");

    struct Case {
        const char* name;
        nlohmann::json json;
    };
    const Case cases[] = {
        {"not an object", nlohmann::json::array()},
        {"token missing", {{"appID", "a"}, {"secretID", "b"}, {"secretKey", "c"}}},
        {"number as key", {{"appID", "a"}, {"secretID", 5}, {"secretKey", "c"}, {"token", ""}}},
        {"expiry not a date",
         {{"appID", "a"}, {"secretID", "b"}, {"secretKey", "c"}, {"token", ""}, {"expiresAt", "tomorrow"}}},
        {"expiry with fraction",
         {{"appID", "a"},
          {"secretID", "b"},
          {"secretKey", "c"},
          {"token", ""},
          {"expiresAt", "2026-12-13T18:01:02.5Z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(TencentCloudASRCredentials::fromJSON(c.json), TencentCloudASRDecodingError);
    }
}

// Gives each test its own temporary folder with a user and a bundled location. Neither file exists
// at first, so a test sets up its sources by choosing which files to write. Both files share one
// name and therefore need separate folders.
class TencentCloudASRCredentialStoreTest : public ::testing::Test {
protected:
    std::filesystem::path userFile() const { return folder / "user" / "TencentCloudASR.json"; }
    std::filesystem::path bundledFile() const { return folder / "bundle" / "TencentCloudASR.json"; }

    void write(const std::filesystem::path& file, const std::string& contents) const {
        // The parent folder does not exist before the first write, so it has to be created here.
        std::filesystem::create_directories(file.parent_path());
        filesystem::writeFileAtomically(file, contents);
    }

    // Both paths are passed in explicitly, which keeps the developer's own key file out of these
    // tests. The default empty environment leaves only the files as sources.
    TencentCloudASRCredentials load(const Environment& environment = {}) const {
        return TencentCloudASRCredentialStore::load(environment, userFile(), bundledFile());
    }

    testing::TemporaryDirectory folder;
    // The padded appID shows that file values are trimmed on loading, and the absent token shows
    // that a key file may leave it out.
    const std::string completeFile = R"({"appID":" file-app ","secretID":"file-id","secretKey":"file-key"})";
    const std::string bundledContents = R"({"appID":"bundle-app","secretID":"bundle-id","secretKey":"bundle-key"})";
};

TEST_F(TencentCloudASRCredentialStoreTest, CompleteEnvironmentWinsOverBothFiles) {
    write(userFile(), completeFile);
    write(bundledFile(), bundledContents);
    const Environment environment = {{"KESTROVA_TENCENT_ASR_APP_ID", " env-app "},
                                     {"KESTROVA_TENCENT_ASR_SECRET_ID", "env-id\n"},
                                     {"KESTROVA_TENCENT_ASR_SECRET_KEY", "\tenv-key"}};
    const auto keys = load(environment);
    EXPECT_EQ(keys, TencentCloudASRCredentials("env-app", "env-id", "env-key"));
    EXPECT_FALSE(keys.isTemporary());
}

// With no file to turn to, the partial environment is returned as it is, so the caller can report
// what is missing. Once a complete user file exists it replaces the whole set: appID becomes
// file-app, where a merge would have kept env-app.
TEST_F(TencentCloudASRCredentialStoreTest, PartialEnvironmentIsNeverMergedWithAFile) {
    const Environment onlyApp = {{"KESTROVA_TENCENT_ASR_APP_ID", "env-app"}};
    EXPECT_EQ(load(onlyApp).missingFieldNames(), (Strings{"SecretId", "SecretKey"}));
    EXPECT_EQ(load(onlyApp).appID, "env-app");

    write(userFile(), completeFile);
    EXPECT_EQ(load(onlyApp), TencentCloudASRCredentials("file-app", "file-id", "file-key"));
}

// Existence of the user file decides, not its completeness. The caller learns that SecretKey is
// missing instead of silently getting the bundled keys.
TEST_F(TencentCloudASRCredentialStoreTest, AnIncompleteUserFileStillHidesTheResourceCopy) {
    write(userFile(), R"({"appID":"a","secretID":"b","secretKey":""})");
    write(bundledFile(), bundledContents);
    EXPECT_EQ(load().missingFieldNames(), (Strings{"SecretKey"}));
}

TEST_F(TencentCloudASRCredentialStoreTest, ResourceCopyIsUsedOnlyWithoutAUserFile) {
    write(bundledFile(), bundledContents);
    EXPECT_EQ(load(), TencentCloudASRCredentials("bundle-app", "bundle-id", "bundle-key"));
    // With no source at all, load returns empty keys with all three required fields missing; it
    // does not throw.
    EXPECT_EQ(TencentCloudASRCredentialStore::load({}, userFile(), std::nullopt).missingFieldNames().size(), 3u);
}

// A usable bundled copy is present throughout, so a fallback would return keys and fail the check.
// Note the difference from an empty value: "secretKey":"" loads as incomplete, while a file
// without that member throws.
TEST_F(TencentCloudASRCredentialStoreTest, BrokenUserFileThrowsWithoutFallingBack) {
    write(bundledFile(), bundledContents);
    struct Case {
        const char* name;
        const char* contents;
    };
    const Case cases[] = {
        {"not JSON", "{appID"},
        {"missing key", R"({"appID":"a","secretID":"b"})"},
        {"wrong type", R"({"appID":"a","secretID":"b","secretKey":7})"},
        {"token of wrong type", R"({"appID":"a","secretID":"b","secretKey":"c","token":1})"},
        {"expiry not ISO 8601", R"({"appID":"a","secretID":"b","secretKey":"c","expiresAt":"13.12.2026"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(userFile(), c.contents);
        EXPECT_THROW(load(), TencentCloudASRDecodingError);
    }
}

// A failure to read is reported as a system error, distinct from the decoding error for bad
// contents, and is not treated as a file that is absent.
TEST_F(TencentCloudASRCredentialStoreTest, UnreadableUserFileThrows) {
    std::filesystem::create_directories(userFile());  // a folder where the file should be
    EXPECT_THROW(load(), std::system_error);
}

TEST_F(TencentCloudASRCredentialStoreTest, KeyFileWithTokenAndExpiryGivesTemporaryKeys) {
    // The unknown member x is ignored, and the token is trimmed from " t " to "t".
    write(userFile(),
          R"({"appID":"a","secretID":"b","secretKey":"c","token":" t ","expiresAt":"2026-12-13T18:00:00Z","x":1})");
    const auto keys = load();
    EXPECT_EQ(keys.token, "t");
    EXPECT_TRUE(keys.isTemporary());
    const auto expiry = at("2026-12-13T18:00:00Z");
    EXPECT_EQ(keys.expiresAt, expiry);
    EXPECT_FALSE(keys.isValid(expiry - std::chrono::seconds(600), 600));
    EXPECT_TRUE(keys.isValid(expiry - std::chrono::seconds(600), 599));

    // The offset is applied: 20:00 at +02:00 is 18:00 UTC, the same instant as before. The expiry
    // is read even though this file has no token.
    write(userFile(), R"({"appID":"a","secretID":"b","secretKey":"c","expiresAt":"2026-12-13T20:00:00+02:00"})");
    EXPECT_EQ(load().expiresAt, expiry);
}

TEST_F(TencentCloudASRCredentialStoreTest, DefaultLocationsFollowTheIsolatedFolders) {
    auto environment = folder.isolatedEnvironment();
    EXPECT_EQ(TencentCloudASRCredentialStore::defaultFileURL(environment),
              folder.path() / "home/.local/share/Kestrova/TencentCloudASR.json");

    environment["KESTROVA_RESOURCES_DIR"] = (folder.path() / "no-such-resources").string();
    EXPECT_EQ(TencentCloudASRCredentialStore::defaultBundledFileURL(environment), std::nullopt);
    // Only the resources folder itself is created. The path is returned although the key file
    // below it does not exist, so finding that out is left to the load.
    std::filesystem::create_directories(folder.path() / "resources");
    environment["KESTROVA_RESOURCES_DIR"] = (folder.path() / "resources").string();
    EXPECT_EQ(TencentCloudASRCredentialStore::defaultBundledFileURL(environment),
              folder.path() / "resources/KestrovaEmbeddedConfig/TencentCloudASR.json");
}

// Walks objects and arrays to any depth and stops at the first non-empty string stored under
// secretKey or secretID. Empty strings pass, so a template with blank keys is allowed, and an
// appID alone does not count.
bool holdsRecogniserSecret(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if ((key == "secretKey" || key == "secretID") && member.is_string() && !member.get<std::string>().empty()) {
                return true;
            }
            // Members of every kind are passed down; plain values fall through both branches and
            // return false.
            if (holdsRecogniserSecret(member)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (holdsRecogniserSecret(element)) return true;
        }
    }
    return false;
}

// Keys reach the program only at run time; the repository and the installed resources must never carry any.
TEST(TencentCloudASRCredentialStoreResources, ResourcesHoldNoRecogniserKeys) {
    const Environment environment = processEnvironment();
    std::vector<std::filesystem::path> roots;
    if (auto source = environmentValue(environment, "KESTROVA_SOURCE_DIR")) roots.emplace_back(*source + "/Resources");
    if (auto installed = environmentValue(environment, "KESTROVA_RESOURCES_DIR")) roots.emplace_back(*installed);
    // Without a root the loop below would check nothing and the test would pass, so a missing
    // setting has to stop it here.
    ASSERT_FALSE(roots.empty()) << "the test environment names no resources folder";
    for (const auto& root : roots) {
        SCOPED_TRACE(root.string());
        // The key file must be absent altogether at the place where the bundled copy is looked up;
        // even one with blank values fails. The scan that follows covers JSON files under other
        // names.
        EXPECT_FALSE(std::filesystem::exists(root / "KestrovaEmbeddedConfig" / "TencentCloudASR.json"));
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_regular_file() || it->path().extension() != ".json") continue;
            const auto parsed = json::parse(filesystem::readFile(it->path()).value_or(""));
            EXPECT_FALSE(parsed && holdsRecogniserSecret(*parsed)) << it->path();
        }
    }
}

} // namespace
} // namespace kestrova
