/*
 * Covers how stored preferences are converted on reading and how the JSON file behind them
 * survives faults, bad content, other processes and slow disks. The conversion tests use the
 * in-memory store; the file tests write through one JSONFileUserDefaults and read back through a
 * second one, so that the values come from disk. Faults are injected through a hook that sees each
 * file operation and returns an error number, or 0 to let it go on. A change takes effect in
 * memory first, and a failed write leaves it there for the next one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "Support/ForkedChildren.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

TEST(UserDefaultsReading, BoolReadingOfEveryKindOfValue) {
    struct Case {
        const char* name;
        nlohmann::json stored;
        bool expected;
    };
    // Numbers are true unless zero, so 0.5 counts as true. Text is read without regard to case or
    // surrounding spaces, as yes, true or a number, and other words are false; containers are
    // false even when they hold something.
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

// Converting a double outside the range of the integer type is undefined in C++, so the reader has
// to clamp before it converts.
TEST(UserDefaultsReading, IntegerReadingSaturatesOutOfRangeNumbers) {
    struct Case {
        const char* name;
        nlohmann::json stored;
        std::int64_t expected;
    };
    // The largest result is 2^63 - 1, about 9.2e18, far below 1e300. Fractions are cut towards
    // zero, so -2.9 gives -2 and not -3, and a text that is not a number gives 0.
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
    // A number can be read as text, but data and arrays are not converted: the wrong kind gives no
    // value instead of a guess.
    EXPECT_EQ(defaults.stringForKey("number"), "7");
    EXPECT_EQ(defaults.stringForKey("data"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("data"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(defaults.arrayForKey("text"), std::nullopt);
    // Storing null works as a removal, so the key is gone and not present with an empty value.
    defaults.set("text", nullptr);
    EXPECT_FALSE(defaults.hasObject("text"));
}

TEST(JSONFileUserDefaultsTests, PersistsEveryTypePrivatelyAndReloads) {
    testing::TemporaryDirectory folder;
    // Neither folder in this path exists yet; the store has to create them on its first write.
    const auto file = folder / "config/Kestrova/UserDefaults.json";
    {
        JSONFileUserDefaults defaults(file);
        defaults.setBool("flag", true);
        defaults.setString("name", "你好");
        // The bytes 0 and 255 would not survive being stored as plain text.
        defaults.setData("blob", {0, 255, 7});
        defaults.set("list", nlohmann::json::array({"a", 1}));
        // Removing an absent key is allowed and leaves no trace among the four keys counted below.
        defaults.remove("missing");
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Preferences are for their owner alone: 0600 for the file, and 0700 for the folder the store
    // created.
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

// The bytes on disk, read past any injected fault.
std::string rawBytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// The siblings named after the file plus ".unreadable-" and some suffix, which is where
// undecodable content is kept. Empty when nothing was moved; the folder itself must exist.
std::vector<std::filesystem::path> movedAside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind(file.filename().string() + ".unreadable-", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Failing to read says nothing about the content, which may be fine a moment later. So the file is
// neither replaced nor moved aside, unlike one that was read and did not decode.
TEST(JSONFileUserDefaultsTests, AFileThatCannotBeReadIsNeverWrittenOver) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    const std::string stored = "{\n  \"language\": \"zh-Hans\",\n  \"volume\": 3\n}\n";
    struct Case {
        const char* name;
        filesystem::FileOperation operation;
        int error;
    };
    const Case cases[] = {
        {"too many open files", filesystem::FileOperation::open, EMFILE},
        {"I/O error", filesystem::FileOperation::read, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        filesystem::writeFileAtomically(file, stored, std::filesystem::perms(0600));
        // Held in an optional so the fault can be lifted halfway through the case while the store
        // lives on.
        std::optional<filesystem::ScopedFaultHook> fault;
        fault.emplace([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
            // Only the chosen operation on this one file fails; all others get 0 and proceed.
            return operation == c.operation && path == file ? c.error : 0;
        });
        JSONFileUserDefaults defaults(file);
        EXPECT_TRUE(defaults.keys().empty());
        // A write has to merge with what is on disk, and without reading it the stored keys would
        // be lost, so the change is reported as not saved.
        EXPECT_THROW(defaults.setBool("onboarded", true), std::system_error);
        EXPECT_TRUE(defaults.boolForKey("onboarded")) << "the change stays in memory";
        EXPECT_EQ(rawBytes(file), stored);
        EXPECT_TRUE(movedAside(file).empty());

        // Once the file reads again, the next change keeps every stored key and the change that could not be written.
        fault.reset();
        // This write reads the file again and merges: language comes from disk, onboarded from the
        // earlier failed change, and volume goes from 3 to 5.
        defaults.setInteger("volume", 5);
        JSONFileUserDefaults reloaded(file);
        EXPECT_EQ(reloaded.stringForKey("language"), "zh-Hans");
        EXPECT_EQ(reloaded.integerForKey("volume"), 5);
        EXPECT_TRUE(reloaded.boolForKey("onboarded"));
        // The store that began empty has also taken over the key it found on disk.
        EXPECT_EQ(defaults.stringForKey("language"), "zh-Hans");
    }
}

// A batch stores its changes with one write of the file (each write syncs the file and its folder); changes outside
// a batch are still written one by one, at once.
TEST(JSONFileUserDefaultsTests, ABatchStoresItsChangesWithOneWrite) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    // Counts renames onto the file. New content arrives by such a rename, so one rename stands for
    // one write.
    int writes = 0;
    int failure = 0;
    filesystem::ScopedFaultHook counting([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
        if (operation != filesystem::FileOperation::rename || path != file) return 0;
        // Counted before the result is returned, so an attempt that is made to fail counts as
        // well.
        ++writes;
        return failure;
    });
    JSONFileUserDefaults defaults(file);
    defaults.setString("kept", "a");
    defaults.setString("dropped", "b");
    ASSERT_EQ(writes, 2);

    {
        UserDefaultsWriteBatch outer(defaults);
        defaults.setBool("flag", true);
        {
            UserDefaultsWriteBatch inner(defaults);
            defaults.remove("dropped");
            // Committing an inner batch writes nothing while the outer one is open; the count is
            // still 2 below.
            inner.commit();
        }
        defaults.setInteger("count", 3);
        EXPECT_TRUE(defaults.boolForKey("flag")) << "changes take effect in memory at once";
        EXPECT_FALSE(defaults.hasObject("dropped"));
        EXPECT_EQ(writes, 2) << "nothing is written while a batch is open";
        EXPECT_EQ(rawBytes(file).find("flag"), std::string::npos);
        outer.commit();
    }
    // Checked after the outer batch is gone: its commit made the one write for all three changes,
    // and its destruction added none.
    EXPECT_EQ(writes, 3);
    {
        JSONFileUserDefaults reloaded(file);
        // The keys come back in sorted order, not in the order they were set.
        EXPECT_EQ(reloaded.keys(), (std::vector<std::string>{"count", "flag", "kept"}));
    }

    defaults.setString("later", "c");
    EXPECT_EQ(writes, 4);
    EXPECT_NE(rawBytes(file).find("later"), std::string::npos);

    // Destroyed without commit, a batch still stores what it held.
    {
        UserDefaultsWriteBatch batch(defaults);
        defaults.setBool("uncommitted", true);
    }
    EXPECT_EQ(writes, 5);
    EXPECT_TRUE(JSONFileUserDefaults(file).boolForKey("uncommitted"));

    // A batch whose write fails says so; its changes stay in memory and go with the next write that succeeds.
    const std::string before = rawBytes(file);
    // Makes the final rename fail as on a full disk, so the old file has to stay in place.
    failure = ENOSPC;
    {
        UserDefaultsWriteBatch batch(defaults);
        defaults.setBool("first", true);
        defaults.setBool("second", true);
        EXPECT_THROW(batch.commit(), std::system_error);
    }
    // Holds after the batch was destroyed too, with the fault still active.
    EXPECT_EQ(rawBytes(file), before);
    EXPECT_TRUE(defaults.boolForKey("first"));
    failure = 0;
    // An ordinary change outside a batch; its write also carries the two that failed before.
    defaults.setBool("third", true);
    JSONFileUserDefaults reloaded(file);
    EXPECT_TRUE(reloaded.boolForKey("first"));
    EXPECT_TRUE(reloaded.boolForKey("second"));
    EXPECT_TRUE(reloaded.boolForKey("third"));
}

// Opening a pipe for reading normally waits for a writer, and a rename would put a plain file in
// its place. The store must do neither, so it reads as empty and reports the failed write.
TEST(JSONFileUserDefaultsTests, AFIFOAtThePathNeitherBlocksNorIsReplaced) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    JSONFileUserDefaults defaults(file);
    EXPECT_TRUE(defaults.keys().empty());
    EXPECT_THROW(defaults.setBool("flag", true), std::system_error);
    struct stat info {};
    // Looks at the entry itself without opening it, which could block.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Content that was read but does not decode will not get better by waiting, so the store goes on
// with an empty set. The old bytes are moved aside first, so a damaged file can still be repaired
// by hand.
TEST(JSONFileUserDefaultsTests, AFileThatDoesNotDecodeIsMovedAsideBeforeTheFirstWrite) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"trailing comma from a hand edit", "{\"language\": \"en\", \"volume\": 3,}"},
        {"not an object", "[\"language\"]"},
        // Would overflow the stack of a recursive reader at every start.
        {"nested forty thousand levels", "{\"deep\": " + std::string(40000, '[') + std::string(40000, ']') + "}"},
        {"nested just beyond the limit", "{\"deep\": " + std::string(128, '[') + std::string(128, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        const auto file = folder / "UserDefaults.json";
        filesystem::writeFileAtomically(file, c.bytes, std::filesystem::perms(0600));
        JSONFileUserDefaults defaults(file);
        EXPECT_TRUE(defaults.keys().empty());
        EXPECT_EQ(filesystem::readFile(file), c.bytes) << "reading leaves the file alone";
        // The first change triggers the move; until then the file stays where it was.
        defaults.setBool("flag", true);
        const auto aside = movedAside(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(filesystem::readFile(aside.front()), c.bytes);
        // The new file starts afresh, with none of the undecodable content carried over.
        EXPECT_EQ(JSONFileUserDefaults(file).keys(), std::vector<std::string>{"flag"});
    }

    // Nesting that a preference may use is read.
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    // The enclosing object counts as a level: 127 arrays inside it make 128, the deepest that is
    // read, while the 128 arrays above make 129.
    const std::string nested = "{\"deep\": " + std::string(127, '[') + std::string(127, ']') + "}";
    filesystem::writeFileAtomically(file, nested, std::filesystem::perms(0600));
    EXPECT_TRUE(JSONFileUserDefaults(file).hasObject("deep"));
}

// A value is built level by level: the deepest ones would exhaust the stack of a recursive builder.
nlohmann::json nestedInArrays(nlohmann::json innermost, int levels) {
    // Each level wraps the value so far, so 1 with two levels becomes [[1]]. Moving it avoids
    // copying the whole nest at each step.
    for (int level = 0; level < levels; ++level) innermost = nlohmann::json::array({std::move(innermost)});
    return innermost;
}

// Writing such a value would leave a file that the next start cannot decode and would set aside
// with all its keys. Refusing it when it is set keeps the others.
TEST(JSONFileUserDefaultsTests, AValueTooDeepToReadBackIsRefusedAndTheFileKept) {
    const auto data = nlohmann::json::binary({1, 2, 3});
    struct Case {
        const char* name;
        nlohmann::json value;
        bool stored;
    };
    // With the file's own object counted, 127 arrays reach the limit of 128. Data needs one more
    // for its object, so 126 arrays around it fit and 127 do not.
    const Case cases[] = {
        {"deepest that reads back", nestedInArrays(1, 127), true},
        {"one level deeper", nestedInArrays(1, 128), false},
        {"data at the deepest level", nestedInArrays(data, 126), true},
        // Data is written as an object of its own: one level more than it looks.
        {"data one level deeper", nestedInArrays(data, 127), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        const auto file = folder / "UserDefaults.json";
        JSONFileUserDefaults defaults(file);
        defaults.setString("language", "zh-Hans");
        if (c.stored) {
            defaults.set("deep", c.value);
        } else {
            // The value itself is at fault here, not the disk, hence a different exception from
            // that of a failed write.
            EXPECT_THROW(defaults.set("deep", c.value), std::invalid_argument);
            EXPECT_FALSE(defaults.hasObject("deep")) << "a refused value is not kept in memory either";
        }
        JSONFileUserDefaults reloaded(file);
        EXPECT_EQ(reloaded.stringForKey("language"), "zh-Hans");
        // Data has to come back as data, not as the object it is written as, or the comparison
        // fails.
        EXPECT_EQ(reloaded.object("deep"), c.stored ? std::optional(c.value) : std::nullopt);
        EXPECT_TRUE(movedAside(file).empty());
    }
}

// Both processes rewrite the whole file for each key. Unless a write takes in what the other
// process has stored since, it would drop those keys.
TEST(JSONFileUserDefaultsTests, TwoProcessesKeepEachOthersKeys) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "config/UserDefaults.json";
    // Written before the children start, so both begin from a file with one key.
    JSONFileUserDefaults(file).setString("existing", "kept");
    constexpr int kKeysEach = 40;
    const auto statuses = testing::runInChildren(2, [&](int process) {
        JSONFileUserDefaults defaults(file);
        for (int index = 0; index < kKeysEach; ++index) {
            // The process number keeps the two sets of keys apart, so none can replace another.
            defaults.setInteger("p" + std::to_string(process) + "-" + std::to_string(index), index);
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    JSONFileUserDefaults reloaded(file);
    // 2 times 40 keys and the existing one make 81; a single lost update would lower the count.
    EXPECT_EQ(reloaded.keys().size(), 2u * kKeysEach + 1);
    EXPECT_EQ(reloaded.stringForKey("existing"), "kept");
}

TEST(JSONFileUserDefaultsTests, ReadsDoNotWaitForAWriteOnASlowDisk) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    JSONFileUserDefaults defaults(file);
    defaults.setString("language", "en");

    // The first promise tells the test that the write has reached the disk, the second lets that
    // write go on.
    std::promise<void> syncing;
    std::promise<void> diskDone;
    auto release = diskDone.get_future().share();
    // Installed after the first value was saved, so it holds up only the change to "fr".
    filesystem::ScopedFaultHook slowDisk([&, release](filesystem::FileOperation operation, const std::filesystem::path&) {
        if (operation == filesystem::FileOperation::sync) {
            syncing.set_value();
            release.wait();
        }
        return 0;
    });
    std::thread writer([&] { defaults.setString("language", "fr"); });
    // From here on the writer is known to be inside its write, so the read below surely overlaps
    // it.
    syncing.get_future().wait();
    // Read on a thread of its own, so a reader that blocks fails the check instead of hanging the
    // test.
    auto read = std::async(std::launch::async, [&] { return defaults.stringForKey("language"); });
    // The limit is generous for slow machines; it runs out only if the read waits for the write.
    const bool answeredDuringTheWrite = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Must come before the join: the writer waits for this, and joining first would never end.
    diskDone.set_value();
    writer.join();
    EXPECT_TRUE(answeredDuringTheWrite);
    // The new value is visible in memory before it is on disk, so the overlapping read gets "fr"
    // and not "en".
    EXPECT_EQ(read.get(), "fr");
}

} // namespace
} // namespace kestrova
