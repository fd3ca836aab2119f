#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::filesystem {
namespace {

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
    createDirectories(folder / "a/b/c", std::filesystem::perms(0700));
    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a/b/c"), 0700u);
    const unsigned before = modeOf(folder.path());
    createDirectories(folder.path(), std::filesystem::perms(0700));
    EXPECT_EQ(modeOf(folder.path()), before);
}

TEST(FileSystem, AppendAndReadBack) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "log.jsonl";
    EXPECT_FALSE(readFile(file));
    appendToFile(file, "a\n", std::filesystem::perms(0600));
    appendToFile(file, "b\n", std::filesystem::perms(0600));
    EXPECT_EQ(readFile(file), "a\nb\n");
    EXPECT_EQ(modeOf(file), 0600u);
}

} // namespace
} // namespace kestrova::filesystem
