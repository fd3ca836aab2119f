/*
 * Tests the file primitives against real folders: atomic replacement, folder and file modes,
 * appending, bounded reading and locks between processes. Failures are produced by a scoped hook
 * that is asked before an operation and returns an errno value, or 0 to let it go ahead; the hook
 * is active only while its object lives, so where it is declared decides which calls it hits.
 * Crashes and lock conflicts need a second process, so those tests run code in a child and read
 * the outcome from its exit status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>
#include <vector>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/SingleInstanceLock.h"
#include "Support/ForkedChildren.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::filesystem {
namespace {

// Returns 0 when the path cannot be examined, so a missing item fails any comparison with a
// nonzero mode. The call follows links and keeps just the nine permission bits.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

TEST(FileSystem, AtomicWriteCreatesWithModeAndReplacesWholeFile) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "secret.json";
    writeFileAtomically(file, "first version, longer", std::filesystem::perms(0600));
    EXPECT_EQ(modeOf(file), 0600u);
    // Shorter than the first version, so writing over the old bytes in place would leave a tail
    // behind.
    writeFileAtomically(file, "second", std::filesystem::perms(0600));
    EXPECT_EQ(readFile(file), "second");
    // No temporary files are left behind.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(FileSystem, AtomicWriteIntoMissingFolderFailsAndLeavesNothing) {
    testing::TemporaryDirectory folder;
    EXPECT_THROW(writeFileAtomically(folder / "missing/file", "x"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(FileSystem, CreateDirectoriesAppliesModeToNewFoldersOnly) {
    testing::TemporaryDirectory folder;
    // All three levels are missing, and the mode must reach each one created, not just the last.
    createDirectories(folder / "a/b/c", std::filesystem::perms(0700));
    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a/b/c"), 0700u);
    // Compared with its own earlier value, because the starting mode is the temporary directory's
    // choice.
    const unsigned before = modeOf(folder.path());
    createDirectories(folder.path(), std::filesystem::perms(0700));
    EXPECT_EQ(modeOf(folder.path()), before);
}

// Folders that already exist (an earlier version, or the user, made them 0755): a private request narrows the
// program's own folders and leaves the user's folders above them, and any folder outside ours, as they were.
TEST(FileSystem, APrivateRequestNarrowsOnlyTheProgramsOwnExistingFolders) {
    struct Case {
        const char* name;
        const char* request;    // below the test's home folder
        unsigned requestedMode;
        std::vector<std::pair<const char*, unsigned>> expected; // every folder made 0755 (0777 for the home) first
    };
    // Narrowing starts at the program's folder and follows the requested path down, so History
    // becomes 0700 while its sibling Other stays 0755. Requests for 0755 or 0750 give others some
    // access, so they are not private and change nothing that exists.
    const Case cases[] = {
        {"the application-support folder and its subfolder",
         ".local/share/Kestrova/History", 0700,
         {{"", 0777}, {".local", 0755}, {".local/share", 0755}, {".local/share/Kestrova", 0700},
          {".local/share/Kestrova/History", 0700}, {".local/share/Kestrova/Other", 0755}}},
        {"the program folder itself", ".config/Kestrova", 0700,
         {{"", 0777}, {".config", 0755}, {".config/Kestrova", 0700}}},
        {"a missing subfolder of a wide program folder", ".local/state/Kestrova/Logs", 0700,
         {{".local/state", 0755}, {".local/state/Kestrova", 0700}, {".local/state/Kestrova/Logs", 0700}}},
        {"a folder outside the program's own", "Documents/notes", 0700,
         {{"", 0777}, {"Documents", 0755}, {"Documents/notes", 0755}}},
        {"the user's data root", ".local/share", 0700, {{"", 0777}, {".local/share", 0755}}},
        {"a request that is not private", ".local/share/Kestrova", 0755,
         {{".local/share/Kestrova", 0755}, {".local/share/Kestrova/History", 0755}}},
        {"a request that grants the group", ".local/share/Kestrova", 0750,
         {{".local/share/Kestrova", 0755}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        const auto home = folder / "home";
        // The Logs folder below .local/state/Kestrova is left out on purpose, so that case has to
        // create it and narrow its parent.
        for (const char* existing : {".local/share/Kestrova/History", ".local/share/Kestrova/Other", ".config/Kestrova",
                                     ".local/state/Kestrova", "Documents/notes"}) {
            std::filesystem::create_directories(home / existing);
        }
        // Modes are set explicitly because the umask affects newly made folders. The iterator does
        // not visit home itself, so it is set separately, to 0777, where an unwanted narrowing
        // would be plain to see.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms(0755));
        }
        std::filesystem::permissions(home, std::filesystem::perms(0777));
        createDirectories(home / c.request, std::filesystem::perms(c.requestedMode));
        for (const auto& [relative, mode] : c.expected) {
            EXPECT_EQ(modeOf(home / relative), mode) << "folder \"" << relative << "\"";
        }
    }
}

TEST(FileSystem, APrivateRequestNeverChangesTheFolderALinkLeadsTo) {
    testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "users-own");
    std::filesystem::permissions(folder / "users-own", std::filesystem::perms(0755));
    std::filesystem::create_directories(folder / "share");
    // The link carries the program's folder name, so it would qualify for narrowing by name; being
    // a link is what must prevent it.
    std::filesystem::create_directory_symlink(folder / "users-own", folder / "share/Kestrova");
    createDirectories(folder / "share/Kestrova", std::filesystem::perms(0700));
    EXPECT_EQ(modeOf(folder / "users-own"), 0755u);
}

TEST(FileSystem, AppendAndReadBack) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "log.jsonl";
    // A missing file gives an empty optional, not an empty string.
    EXPECT_FALSE(readFile(file));
    appendToFile(file, "a\n", std::filesystem::perms(0600));
    std::filesystem::permissions(file, std::filesystem::perms(0666)); // a restored backup
    appendToFile(file, "b\n", std::filesystem::perms(0600));
    EXPECT_EQ(readFile(file), "a\nb\n");
    // The second append took the mode from 0666 back to 0600, so the requested mode applies to an
    // existing file as well as to a new one.
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(FileSystem, NarrowingTakesAwayWhatTheModeDoesNotGrantAndNothingElse) {
    struct Case {
        const char* name;
        bool folder;
        unsigned before;
        unsigned requested;
        NarrowingResult result;
        unsigned after;
    };
    // The result is the old mode AND the requested one: 0755 & 0700 = 0700, 0333 & 0700 = 0300,
    // and 0400 & 0600 = 0400, which is why a mode is never widened.
    const Case cases[] = {
        {"a secret readable by all", false, 0666, 0600, NarrowingResult::narrowed, 0600},
        {"a folder open to all", true, 0777, 0700, NarrowingResult::narrowed, 0700},
        {"a script of the owner's keeps its execute bit", false, 0755, 0700, NarrowingResult::narrowed, 0700},
        {"already private", false, 0600, 0600, NarrowingResult::unchanged, 0600},
        {"never widened", false, 0400, 0600, NarrowingResult::unchanged, 0400},
        {"a folder the owner cannot read is still narrowed", true, 0333, 0700, NarrowingResult::narrowed, 0300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory folder;
        const auto path = folder / "item";
        if (c.folder) {
            std::filesystem::create_directory(path);
        } else {
            writeFileAtomically(path, "secret");
        }
        std::filesystem::permissions(path, std::filesystem::perms(c.before));
        EXPECT_EQ(narrowPermissions(path, std::filesystem::perms(c.requested)), c.result);
        EXPECT_EQ(modeOf(path), c.after);
        // A folder left at 0300 cannot be listed by its owner, so full owner access is restored
        // before the temporary directory goes out of scope.
        std::filesystem::permissions(path, std::filesystem::perms(0700));
    }
}

TEST(FileSystem, NarrowingNeverFollowsALinkAndIgnoresAMissingPath) {
    testing::TemporaryDirectory folder;
    writeFileAtomically(folder / "users-own", "x", std::filesystem::perms(0644));
    std::filesystem::create_symlink(folder / "users-own", folder / "link");
    // A link has its own result, so a caller can tell it from an item that needed no change. A
    // missing path counts as unchanged and is not an error.
    EXPECT_EQ(narrowPermissions(folder / "link", std::filesystem::perms(0600)), NarrowingResult::leftAlone);
    EXPECT_EQ(modeOf(folder / "users-own"), 0644u);
    EXPECT_EQ(narrowPermissions(folder / "missing", std::filesystem::perms(0600)), NarrowingResult::unchanged);
}

TEST(FileSystem, TemporaryNamesAreTheOnesTheAtomicWriterMakes) {
    testing::TemporaryDirectory folder;
    // The writer's own names, from a temporary file a killed writer left.
    const int status = testing::runInChild([&] {
        ScopedFaultHook hook([](FileOperation operation, const std::filesystem::path&) {
            // _exit skips destructors and handlers, so the writer cannot clean up and its
            // temporary file remains, as after a kill.
            if (operation == FileOperation::rename) ::_exit(7);
            return 0;
        });
        writeFileAtomically(folder / "UserDefaults.json", "{}");
        return 0;
    });
    // Status 7 proves that the child ended inside the hook; a completed write would have returned
    // 0.
    ASSERT_EQ(status, 7);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isAtomicWriteTemporaryName(names.front())) << names.front();
    // A temporary name is a dot, a non-empty base name, ".tmp-" and exactly ten characters. The
    // rejected names break this one way at a time: no base, no leading dot, nine or eleven
    // characters, upper case, or a dot among the ten.
    for (const char* other : {"UserDefaults.json", ".UserDefaults.json", ".tmp-abcdefghij", "x.tmp-abcdefghij",
                              ".x.tmp-abcdefghi", ".x.tmp-abcdefghijk", ".x.tmp-ABCDEFGHIJ", ".x.tmp-abcde.ghij",
                              ".x.unreadable-20260301T080000Z"}) {
        EXPECT_FALSE(isAtomicWriteTemporaryName(other)) << other;
    }
}

// Fails every `operation` on `target` with `error`.
FaultHook failing(FileOperation operation, std::filesystem::path target, int error) {
    // Captures by value, since the hook outlives this call. Paths are compared as given, so the
    // target must be the path the operation is reported with.
    return [=](FileOperation asked, const std::filesystem::path& path) {
        return asked == operation && path == target ? error : 0;
    };
}

TEST(FileSystem, ReadingTellsAMissingFileFromOneThatCannotBeRead) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "store.json";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        FaultHook fault;
        std::size_t limit;
        FileContents::Status expected;
        std::errc error;
    };
    const auto writeSmall = [&] { writeFileAtomically(file, "{\"k\": 1}"); };
    // The fourth column is the size limit: the text is 8 bytes long, so a limit of 4 makes it too
    // large. A missing file is a status of its own, while a FIFO or a folder is a failure with
    // invalid_argument.
    const Case cases[] = {
        {"missing", [] {}, {}, maximumWholeFileSize, FileContents::Status::missing, {}},
        {"readable", writeSmall, {}, maximumWholeFileSize, FileContents::Status::read, {}},
        {"too many open files", writeSmall, failing(FileOperation::open, file, EMFILE), maximumWholeFileSize,
         FileContents::Status::failed, std::errc::too_many_files_open},
        {"I/O error while reading", writeSmall, failing(FileOperation::read, file, EIO), maximumWholeFileSize,
         FileContents::Status::failed, std::errc::io_error},
        {"larger than the limit", writeSmall, {}, 4, FileContents::Status::failed, std::errc::file_too_large},
        // A FIFO with no writer would block a plain open forever.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, {}, maximumWholeFileSize,
         FileContents::Status::failed, std::errc::invalid_argument},
        {"folder", [&] { std::filesystem::create_directory(file); }, {}, maximumWholeFileSize,
         FileContents::Status::failed, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file, a FIFO or a whole folder, and remove_all handles
        // each of them.
        std::filesystem::remove_all(file);
        c.prepare();
        // Installed after prepare(), which writes through the same file functions and might
        // otherwise hit the fault itself. Rows with an empty hook run without one.
        std::optional<ScopedFaultHook> hook;
        if (c.fault) hook.emplace(c.fault);
        const auto contents = readWholeFile(file, c.limit);
        EXPECT_EQ(contents.status, c.expected);
        if (c.expected == FileContents::Status::read) {
            EXPECT_EQ(contents.bytes, "{\"k\": 1}");
        }
        if (c.expected == FileContents::Status::failed) {
            EXPECT_EQ(contents.error, std::make_error_code(c.error));
            EXPECT_NE(contents.description.find(file.string()), std::string::npos) << contents.description;
            // readFile takes no limit argument, so the row with a limit of 4 is left out: its 8
            // bytes can be read there without trouble.
            if (c.limit == maximumWholeFileSize) {
                EXPECT_EQ(readFile(file), std::nullopt);
            }
        }
    }
}

TEST(FileSystem, AFailedSyncOfTheFolderIsReported) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "store.json";
    // Fails the sync of the folder, not of the file. A new directory entry is durable only once
    // its folder has been synced, so the caller has to hear about this error.
    ScopedFaultHook hook(failing(FileOperation::syncFolder, folder.path(), EIO));
    try {
        writeFileAtomically(file, "bytes");
        ADD_FAILURE() << "the write reported success";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::io_error));
    }
}

TEST(FileSystem, FailuresBeforeTheRenameLeaveTheOldFileAndNoTemporaryFile) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "store.json";
    for (auto operation : {FileOperation::write, FileOperation::sync, FileOperation::rename}) {
        SCOPED_TRACE(static_cast<int>(operation));
        writeFileAtomically(file, "old");
        // Declared after the "old" write and gone at the end of each round, so the next round can
        // write again. The fault names the final path, not the temporary one, even for the write
        // and the sync.
        ScopedFaultHook hook(failing(operation, file, ENOSPC));
        EXPECT_THROW(writeFileAtomically(file, "new"), std::system_error);
        EXPECT_EQ(readFile(file), "old");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
        // One entry means the temporary file was removed after the failure.
        EXPECT_EQ(entries, 1u);
    }
}

TEST(FileSystem, AProcessThatDiesMidWriteLeavesTheOldFileAndDoesNotBlockTheNextWriter) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "store.json";
    writeFileAtomically(file, "old"); // this thread's temporary names are now drawn, and a child inherits the draw
    const int status = testing::runInChild([&] {
        // Created inside the child, so the parent's later write runs without it.
        ScopedFaultHook hook([&](FileOperation operation, const std::filesystem::path&) {
            if (operation == FileOperation::rename) ::_exit(7); // dies with its temporary file written
            return 0;
        });
        writeFileAtomically(file, "from the child");
        return 0;
    });
    ASSERT_EQ(status, 7);
    EXPECT_EQ(readFile(file), "old");
    // The child inherited this thread's draw, so this write may come upon the very name the dead
    // child left behind, and must still succeed.
    writeFileAtomically(file, "new");
    EXPECT_EQ(readFile(file), "new");
}

TEST(FileSystem, AnInjectedNameCollisionIsRetriedWithAnotherName) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "store.json";
    int collisions = 3;
    ScopedFaultHook hook([&](FileOperation operation, const std::filesystem::path&) {
        // The old value is tested, so the opens at 3, 2 and 1 report EEXIST and the fourth goes
        // through. Other operations stop at the first condition and do not use up the count.
        return operation == FileOperation::open && collisions-- > 0 ? EEXIST : 0;
    });
    writeFileAtomically(file, "bytes");
    EXPECT_EQ(readFile(file), "bytes");
}

TEST(FileSystem, FileLockExcludesOtherProcessesUntilReleased) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "store.json";
    // Tries the lock from another process, since that is the exclusion being tested. The child
    // exits with 0 when it got the lock, 1 when it gave up after 0.2 s, and 2 on some other system
    // error, so a wrong failure is not mistaken for a timeout.
    const auto tryLockInChild = [&] {
        return testing::runInChild([&] {
            try {
                FileLock lock(file, 0.2);
                return 0;
            } catch (const std::system_error& error) {
                return error.code() == std::make_error_code(std::errc::timed_out) ? 1 : 2;
            }
        });
    };
    {
        // Held until the end of this block; the destructor releases it, and the next attempt
        // succeeds.
        FileLock held(file);
        EXPECT_EQ(tryLockInChild(), 1);
    }
    EXPECT_EQ(tryLockInChild(), 0);
    // The lock lives in a separate file that stays after release, so its presence does not mean
    // that somebody holds the lock.
    EXPECT_TRUE(std::filesystem::exists(FileLock::lockFileFor(file)));
}

TEST(SingleInstanceLockTests, ASecondProcessIsRefusedWithTheFolderNamed) {
    testing::TemporaryDirectory temporary;
    const auto folder = temporary / "config/Kestrova";
    const auto acquireInChild = [&] {
        // Exit status 1 requires both the refusal and a message containing the folder; a refusal
        // without the folder gives 2.
        return testing::runInChild([&] {
            try {
                auto lock = SingleInstanceLock::acquire(folder);
                return 0;
            } catch (const SingleInstanceLock::AlreadyRunning& error) {
                return std::string(error.what()).find(folder.string()) != std::string::npos ? 1 : 2;
            }
        });
    };
    {
        // The folder does not exist yet; acquiring the lock creates it, parents included, with
        // mode 0700.
        auto first = SingleInstanceLock::acquire(folder);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(acquireInChild(), 1);
    }
    EXPECT_EQ(acquireInChild(), 0) << "the lock is free once its holder lets go";
}

} // namespace
} // namespace kestrova::filesystem
