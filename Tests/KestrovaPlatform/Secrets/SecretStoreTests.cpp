/*
 * Tests two secret stores with the same read, write and remove calls: one keeps items as files in
 * a folder, the other keeps them in memory and counts its calls. The file tests use a temporary
 * home, so they never touch the user's own items, and they also look at the disk directly for
 * modes, file counts and damaged content. Failures come back as status values rather than
 * exceptions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "KestrovaPlatform/Secrets/SecretStore.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using testing::TemporaryDirectory;

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    // A failed stat is reported with the path, and the zeroed struct then yields mode 0, which
    // matches none of the expected modes. The mask keeps the permission bits with setuid, setgid
    // and sticky, and drops the file type.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class FileSecretStoreTest : public ::testing::Test {
protected:
    // Declared before the store because the store's folder is derived from it during construction.
    TemporaryDirectory temporary;
    FileSecretStore store{FileSecretStore::defaultFolder(temporary.isolatedEnvironment())};
};

TEST_F(FileSecretStoreTest, LivesInAPrivateFolderUnderTheConfigFolder) {
    EXPECT_EQ(store.folder(), temporary.path() / "home/.config/Kestrova/Secrets");
    ASSERT_EQ(store.write("com.kestrova.mac.test", "account", "s3cr3t"), secretStatus::success);
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(store.itemFile("com.kestrova.mac.test", "account")), 0600u);
}

TEST_F(FileSecretStoreTest, NarrowsAFolderThatAlreadyExistedWithWiderMode) {
    std::filesystem::create_directories(store.folder());
    ::chmod(store.folder().c_str(), 0755);
    ASSERT_EQ(store.write("s", "a", "x"), secretStatus::success);
    EXPECT_EQ(modeOf(store.folder()), 0700u);
}

TEST_F(FileSecretStoreTest, WriteReadReplaceAndRemoveRoundTrip) {
    EXPECT_EQ(store.read("s", "a").status, secretStatus::itemNotFound);
    // The explicit length of 7 keeps the embedded NUL; built from the bare literal, the string
    // would end after "one" and the test would not cover binary data.
    ASSERT_EQ(store.write("s", "a", std::string("one\0two", 7)), secretStatus::success);
    auto first = store.read("s", "a");
    EXPECT_EQ(first.status, secretStatus::success);
    EXPECT_EQ(first.data, std::string("one\0two", 7));

    ASSERT_EQ(store.write("s", "a", "three"), secretStatus::success);
    EXPECT_EQ(store.read("s", "a").data, "three");
    // One directory entry after two writes shows that a replacement reuses the item's file and
    // leaves no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.folder()), {}), 1);

    // Another instance over the same folder sees the same item.
    FileSecretStore again(store.folder());
    EXPECT_EQ(again.read("s", "a").data, "three");

    EXPECT_EQ(store.remove("s", "a"), secretStatus::success);
    EXPECT_EQ(store.read("s", "a").status, secretStatus::itemNotFound);
    EXPECT_EQ(store.remove("s", "a"), secretStatus::itemNotFound);
}

TEST_F(FileSecretStoreTest, KeepsItemsApartByServiceAndAccount) {
    // Both this pair and the next join to "abc", so a file name made by plain concatenation would
    // let the second write replace the first.
    ASSERT_EQ(store.write("ab", "c", "first"), secretStatus::success);
    ASSERT_EQ(store.write("a", "bc", "second"), secretStatus::success);
    ASSERT_EQ(store.write("../../etc", "passwd", "third"), secretStatus::success);
    EXPECT_EQ(store.read("ab", "c").data, "first");
    EXPECT_EQ(store.read("a", "bc").data, "second");
    EXPECT_EQ(store.read("../../etc", "passwd").data, "third");
    // A service name with path separators must not steer the item's file out of the store's
    // folder.
    EXPECT_EQ(store.itemFile("../../etc", "passwd").parent_path(), store.folder());
}

TEST_F(FileSecretStoreTest, ReportsDamagedItemsAndUnwritableFolders) {
    ASSERT_EQ(store.write("s", "a", "x"), secretStatus::success);
    // The unnamed stream closes at the end of the statement, so the damaged content is on disk
    // before the read.
    std::ofstream(store.itemFile("s", "a")) << "not json";
    EXPECT_EQ(store.read("s", "a").status, secretStatus::decodeFailure);
    EXPECT_FALSE(store.read("s", "a").data);

    // A file where the folder should be makes every write fail without throwing.
    std::filesystem::create_directories(temporary.path() / "blocked");
    std::ofstream(temporary.path() / "blocked/Secrets") << "x";
    FileSecretStore blocked(temporary.path() / "blocked/Secrets");
    EXPECT_EQ(blocked.write("s", "a", "x"), secretStatus::ioError);
}

TEST(InMemorySecretStoreTest, FailedWritesKeepTheOldDataAndEverythingIsCounted) {
    InMemorySecretStore store;
    ASSERT_EQ(store.write("s", "a", "old"), secretStatus::success);
    // The chosen status is handed back by each write until nullopt lifts the failure.
    store.failWrites(-61);
    EXPECT_EQ(store.write("s", "a", "new"), -61);
    EXPECT_EQ(store.read("s", "a").data, "old");
    store.failWrites(std::nullopt);
    EXPECT_EQ(store.remove("s", "a"), secretStatus::success);
    EXPECT_EQ(store.readCount(), 1u);
    // The failed write counts too: "old" and "new" make two.
    EXPECT_EQ(store.writeCount(), 2u);
    EXPECT_EQ(store.removeCount(), 1u);
}

} // namespace
} // namespace kestrova
