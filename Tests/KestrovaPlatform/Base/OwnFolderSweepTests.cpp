/*
 * Builds a home with folders open to all, readable secrets and leftover temporary files, sweeps
 * it, and compares modes and files with what should remain. The start time passed to the sweep
 * separates leftovers from files a running writer may still need, so the fixtures are given
 * explicit modification times. Fixtures that must stay untouched sit next to those that must
 * change, and a link leads out of the swept folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/OwnFolderSweep.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::filesystem {
namespace {

namespace fs = std::filesystem;

// The permission bits of the path itself, without following a link; 0 when it does not exist,
// which none of the expected modes equals.
unsigned sweptModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

void place(const fs::path& file, unsigned mode, std::chrono::system_clock::time_point modified) {
    fs::create_directories(file.parent_path());
    writeFileAtomically(file, "content of " + file.filename().string(), fs::perms(mode));
    // Set last, since writing the file would replace the time with the present. The conversion is
    // needed because file times use a clock of their own.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(modified));
}

// A home as a restored backup leaves it: the program's folders open to all, secrets and preferences readable by
// all, and the temporary files of writes that were killed before their rename.
TEST(OwnFolderSweep, MakesTheOwnFoldersPrivateAndRemovesOnlyStaleTemporaryFilesOfTheWriter) {
    testing::TemporaryDirectory temporary;
    const Environment environment = temporary.isolatedEnvironment();
    const fs::path data = directories::applicationSupport(environment);
    const fs::path config = directories::config(environment);
    const fs::path state = directories::state(environment);
    // The cut-off given to the sweep; the fixtures lie an hour before it or five seconds after it.
    const auto startedAt = std::chrono::system_clock::now();
    const auto before = startedAt - std::chrono::hours(1);
    const auto after = startedAt + std::chrono::seconds(5);

    place(config / "UserDefaults.json", 0666, before);
    place(config / "Secrets" / "0a1b.secret", 0666, before);
    place(data / "DeepSeek.json", 0666, before);
    place(data / "TencentCloudASR.json", 0644, before);
    // Already private, so this file does not add to the count of narrowed entries.
    place(data / "Quality" / "samples.v1.encjsonl", 0600, before);
    place(state / "Logs" / "Shortcut.jsonl", 0644, before);
    // The full shape of a leftover: a leading dot, the target's name, ".tmp-" and ten lower-case
    // letters or digits, with a time before the start.
    const std::vector<fs::path> stale = {config / ".UserDefaults.json.tmp-0a1b2c3d4e",
                                         config / "Secrets" / ".0a1b.secret.tmp-abcdefghij",
                                         data / "Quality" / ".samples.v1.encjsonl.tmp-zz99yy88xx"};
    for (const auto& file : stale) place(file, 0600, before);
    // Each of these misses one condition: the first is too new, the second has capitals in its
    // suffix, the third lacks the leading dot.
    const std::vector<fs::path> kept = {
        data / "Quality" / ".samples.v1.encjsonl.tmp-kkkkkkkkkk", // a writer that started after us may be at work
        data / ".notes.tmp-ABCDEFGHIJ",                           // not a name the writer makes
        data / "samples.tmp-abcdefghij",
    };
    place(kept[0], 0600, after);
    place(kept[1], 0600, before);
    place(kept[2], 0600, before);
    // A link inside our folder to the user's own folder: neither it nor what is in it is touched.
    const fs::path usersOwn = temporary / "users-own";
    place(usersOwn / "photo.txt", 0644, before);
    place(usersOwn / ".photo.txt.tmp-abcdefghij", 0644, before);
    // Open enough that a sweep following the link would narrow it and be noticed.
    fs::permissions(usersOwn, fs::perms(0755));
    fs::create_directory_symlink(usersOwn, data / "Linked");
    for (const fs::path& root : {data, config, state}) {
        fs::permissions(root, fs::perms(0777));
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // The link has to be left out by name: is_directory follows it, and so would the
            // change of mode, which would open the user's own folder. The iterator does not
            // descend into it by default.
            if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms(0777));
        }
    }
    const fs::path home = directories::home(environment);
    // The parents of the program's folders do not belong to it, so their modes are noted here and
    // must be the same afterwards.
    fs::permissions(home / ".config", fs::perms(0755));
    const unsigned homeMode = sweptModeOf(home);

    const OwnFolderSweepResult result = sweepOwnFolders(directories::ownedFolders(environment), startedAt);

    for (const fs::path& folder : {data, data / "Quality", config, config / "Secrets", state, state / "Logs"}) {
        EXPECT_EQ(sweptModeOf(folder), 0700u) << folder;
    }
    for (const fs::path& file : {config / "UserDefaults.json", config / "Secrets" / "0a1b.secret",
                                 data / "DeepSeek.json", data / "TencentCloudASR.json",
                                 data / "Quality" / "samples.v1.encjsonl", state / "Logs" / "Shortcut.jsonl"}) {
        EXPECT_EQ(sweptModeOf(file), 0600u) << file;
    }
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    // The folder behind the link keeps its mode, its readable file, and even a file whose name and
    // age match a leftover.
    EXPECT_EQ(sweptModeOf(usersOwn), 0755u);
    EXPECT_EQ(sweptModeOf(usersOwn / "photo.txt"), 0644u);
    EXPECT_TRUE(fs::exists(usersOwn / ".photo.txt.tmp-abcdefghij"));
    EXPECT_EQ(sweptModeOf(home), homeMode);
    EXPECT_EQ(sweptModeOf(home / ".config"), 0755u);
    // Exactly the three stale files, so neither a look-alike nor the file behind the link was
    // counted.
    EXPECT_EQ(result.removedTemporaryFiles, stale.size());
    // 6 folders, 5 files widened above, 2 of the kept look-alikes were 0600 already.
    EXPECT_EQ(result.narrowed, 6u + 5u);

    // A second launch finds nothing to do.
    EXPECT_EQ(sweepOwnFolders(directories::ownedFolders(environment), startedAt), OwnFolderSweepResult{});
}

// A root is held to the same rule as the entries inside one: a link is not followed, even when it
// is the path handed to the sweep.
TEST(OwnFolderSweep, MissingRootsAndARootThatIsALinkAreSkipped) {
    testing::TemporaryDirectory temporary;
    const fs::path elsewhere = temporary / "elsewhere";
    // Old enough and named like a leftover, so it would be removed if the sweep went through the
    // link.
    place(elsewhere / ".x.json.tmp-abcdefghij", 0644, std::chrono::system_clock::now() - std::chrono::hours(1));
    fs::permissions(elsewhere, fs::perms(0755));
    fs::create_directory_symlink(elsewhere, temporary / "Kestrova");
    const auto result =
        sweepOwnFolders({temporary / "Kestrova", temporary / "missing" / "Kestrova"}, std::chrono::system_clock::now());
    // A default result means nothing was narrowed or removed, and the missing root raised no
    // error.
    EXPECT_EQ(result, OwnFolderSweepResult{});
    EXPECT_EQ(sweptModeOf(elsewhere), 0755u);
    EXPECT_TRUE(fs::exists(elsewhere / ".x.json.tmp-abcdefghij"));
}

} // namespace
} // namespace kestrova::filesystem
