#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/ForkedChildren.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Policy = KestrovaJSONLLogWriter::Policy;

constexpr double day = 86'400;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

class JSONLLogWriterTest : public ::testing::Test {
protected:
    const WallTime now = *dates::parseISO8601("2026-03-01T08:00:00Z");
    testing::TemporaryDirectory folder;
    const fs::path file = folder / "TencentCloudASR.jsonl";

    fs::path archive(int number) const { return KestrovaJSONLLogWriter::archivePath(file, number); }

    // A file with the given content, last modified `age` seconds before `now`.
    void place(const fs::path& path, const std::string& content, double age = day) const {
        filesystem::writeFileAtomically(path, content);
        setAge(path, age);
    }

    void setAge(const fs::path& path, double age) const {
        const auto date = now - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(age));
        fs::last_write_time(path, std::chrono::file_clock::from_sys(date));
    }


    // Compares without printing megabytes of content on failure.
    ::testing::AssertionResult holds(const fs::path& path, const std::string& expected) const {
        const auto content = filesystem::readFile(path);
        if (!content) return ::testing::AssertionFailure() << path.filename() << " is missing";
        if (*content == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path.filename() << " holds " << content->size() << " bytes starting \""
                                             << content->substr(0, 20) << "\", expected " << expected.size()
                                             << " bytes starting \"" << expected.substr(0, 20) << "\"";
    }

    void append(const std::string& data, Policy policy = Policy::standard()) const {
        KestrovaJSONLLogWriter::append(data, file, policy, now);
    }
};

TEST_F(JSONLLogWriterTest, FirstAppendCreatesPrivateFolderAndFile) {
    const fs::path nested = folder / "state/Kestrova/Logs/Shortcut.jsonl";
    KestrovaJSONLLogWriter::append("{\"a\":1}\n", nested, Policy::standard(), now);
    KestrovaJSONLLogWriter::append("{\"a\":2}\n", nested, Policy::standard(), now);
    EXPECT_TRUE(holds(nested, "{\"a\":1}\n{\"a\":2}\n"));
    EXPECT_EQ(modeOf(folder / "state"), 0700u);
    EXPECT_EQ(modeOf(nested.parent_path()), 0700u);
    EXPECT_EQ(modeOf(nested), 0600u);
}

TEST_F(JSONLLogWriterTest, ArchiveNamesAppendTheNumberToTheFullName) {
    EXPECT_EQ(archive(1).filename(), "TencentCloudASR.jsonl.1");
    EXPECT_EQ(archive(3).filename(), "TencentCloudASR.jsonl.3");
    EXPECT_EQ(archive(2).parent_path(), file.parent_path());
}

TEST_F(JSONLLogWriterTest, RotationDecisionFollowsSizeAndAge) {
    struct Case {
        const char* name;
        std::size_t liveBytes; // 0 with liveExists = an empty live file
        bool liveExists;
        double liveAge;
        std::size_t dataBytes;
        bool rotates;
    };
    const Case cases[] = {
        {"one byte past the limit", 4'194'300, true, 60, 100, true},
        {"exactly at the limit", 4'194'204, true, 60, 100, false},
        {"empty live file with oversized data", 0, true, 60, 5'000'000, false},
        {"empty live file older than the maximum age", 0, true, 30 * day, 10, false},
        {"small live file eight days old", 10, true, 8 * day, 10, true},
        {"small live file exactly seven days old", 10, true, 7 * day, 10, false},
        {"no live file", 0, false, 0, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        fs::remove(archive(1));
        const std::string live(c.liveBytes, 'x');
        if (c.liveExists) place(file, live, c.liveAge);
        const std::string data(c.dataBytes, 'd');
        append(data);
        if (c.rotates) {
            EXPECT_TRUE(holds(archive(1), live));
            EXPECT_TRUE(holds(file, data));
        } else {
            EXPECT_FALSE(fs::exists(archive(1)));
            EXPECT_EQ(fs::file_size(file), c.liveBytes + c.dataBytes);
        }
    }
}

TEST_F(JSONLLogWriterTest, RotationShiftsArchivesAndDropsTheOldest) {
    place(file, std::string(4'194'300, 'L'));
    place(archive(1), "newest archive");
    place(archive(2), "middle archive");
    place(archive(3), "oldest archive");
    append(std::string(100, 'n'));
    EXPECT_TRUE(holds(file, std::string(100, 'n')));
    EXPECT_TRUE(holds(archive(1), std::string(4'194'300, 'L')));
    EXPECT_TRUE(holds(archive(2), "newest archive"));
    EXPECT_TRUE(holds(archive(3), "middle archive"));
    EXPECT_FALSE(fs::exists(archive(4)));
}

TEST_F(JSONLLogWriterTest, RotationSkipsAMissingFirstArchive) {
    place(file, "live", 8 * day);
    place(archive(2), "second");
    append("line\n");
    EXPECT_TRUE(holds(archive(1), "live"));
    EXPECT_FALSE(fs::exists(archive(2)));
    EXPECT_TRUE(holds(archive(3), "second"));
    EXPECT_TRUE(holds(file, "line\n"));
}

TEST_F(JSONLLogWriterTest, ArchivesOlderThanTheMaximumAgeAreDeletedFirst) {
    const double maximumAge = 604'800;
    struct Case {
        const char* name;
        double age;
        bool kept;
    };
    const Case cases[] = {
        {"exactly the maximum age", maximumAge, true},
        {"one second older", maximumAge + 1, false},
        {"a day old", day, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        place(archive(2), "archive", c.age);
        append("line\n"); // no rotation: there is no live file
        EXPECT_EQ(fs::exists(archive(2)), c.kept);
        EXPECT_TRUE(holds(file, "line\n"));
    }
}

TEST_F(JSONLLogWriterTest, ExpiryRunsBeforeRotation) {
    place(file, "live", 8 * day);
    place(archive(1), "stale", 9 * day);
    place(archive(2), "fresh");
    append("line\n");
    // Expiry looks only at the archives as they were: the stale F.1 is gone, while the live file, itself past the
    // maximum age, becomes F.1 and survives this append.
    EXPECT_TRUE(holds(archive(1), "live"));
    EXPECT_FALSE(fs::exists(archive(2)));
    EXPECT_TRUE(holds(archive(3), "fresh"));
}

TEST_F(JSONLLogWriterTest, FailedExpiryDeletionEndsTheAppendBeforeLaterArchives) {
    place(file, "live");
    // An expired non-empty folder in the place of archive 1 cannot be deleted.
    fs::create_directory(archive(1));
    place(archive(1) / "inside", "x");
    setAge(archive(1), 9 * day);
    place(archive(2), "expired second", 9 * day);
    EXPECT_ANY_THROW(append("line\n"));
    EXPECT_TRUE(holds(archive(2), "expired second"));
    EXPECT_TRUE(holds(file, "live"));
}

TEST_F(JSONLLogWriterTest, ZeroArchivesStartsTheLogOver) {
    place(file, "old content", 8 * day);
    append("line\n", Policy{4'194'304, 0, 604'800});
    EXPECT_TRUE(holds(file, "line\n"));
    EXPECT_FALSE(fs::exists(archive(1)));
}

TEST_F(JSONLLogWriterTest, UncreatableFolderThrowsAndWritesNothing) {
    place(folder / "blocker", "a file where a folder should be");
    EXPECT_ANY_THROW(
        KestrovaJSONLLogWriter::append("line\n", folder / "blocker/Logs/x.jsonl", Policy::standard(), now));
    EXPECT_TRUE(holds(folder / "blocker", "a file where a folder should be"));
}

TEST_F(JSONLLogWriterTest, FailedMoveDuringRotationThrowsAndDoesNotWriteTheLine) {
    place(file, std::string(4'194'300, 'L'));
    place(archive(1), "newest archive");
    place(archive(2), "middle archive");
    // A non-empty folder in the place of archive 3 can neither be deleted nor replaced by archive 2.
    fs::create_directory(archive(3));
    place(archive(3) / "inside", "x");
    setAge(archive(3), day);
    EXPECT_ANY_THROW(append(std::string(100, 'n')));
    EXPECT_TRUE(holds(archive(2), "middle archive"));
    EXPECT_TRUE(holds(archive(1), "newest archive"));
    EXPECT_TRUE(holds(file, std::string(4'194'300, 'L')));
}

// A writer keeping its folder between appends: when the user deletes the logs, the next append still lands, in
// folders as private as the first append made them.
TEST_F(JSONLLogWriterTest, AWriterMakesItsFolderAgainWhenItIsGone) {
    struct Case {
        const char* name;
        const char* removed;
    };
    const Case cases[] = {{"the logs folder", "Kestrova/Logs"}, {"the folders above it too", "Kestrova"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = folder / "Kestrova/Logs/Shortcut.jsonl";
        KestrovaJSONLLogWriter::Kept made;
        KestrovaJSONLLogWriter::append("{\"a\":1}\n", log, Policy::standard(), now, made);
        fs::remove_all(folder / c.removed);
        KestrovaJSONLLogWriter::append("{\"b\":2}\n", log, Policy::standard(), now, made);
        EXPECT_TRUE(holds(log, "{\"b\":2}\n"));
        EXPECT_EQ(modeOf(log), 0600u);
        EXPECT_EQ(modeOf(log.parent_path()), 0700u);
        EXPECT_EQ(modeOf(folder / "Kestrova"), 0700u);
        KestrovaJSONLLogWriter::append("{\"c\":3}\n", log, Policy::standard(), now, made);
        EXPECT_TRUE(holds(log, "{\"b\":2}\n{\"c\":3}\n"));
        fs::remove_all(folder / "Kestrova");
    }
}

// Once its folder is made, a writer's append fails as a first append would: it throws, writes nothing and leaves
// what was there; the next append after the fault has gone lands.
TEST_F(JSONLLogWriterTest, AWriterThatMadeItsFolderFailsAsAFirstAppendWould) {
    using filesystem::FileOperation;
    const fs::path logs = folder / "Logs";
    const fs::path log = logs / "Shortcut.jsonl";
    struct Case {
        const char* name;
        std::function<void()> breakIt;   // after the first append
        std::function<void()> repairIt;  // before the log is read and appended to again
        const char* kept;                // the log's content after the failed append; none: no log
    };
    std::unique_ptr<filesystem::ScopedFaultHook> hook;
    const auto failOpen = [&](int error) {
        return [&hook, &log, error] {
            hook = std::make_unique<filesystem::ScopedFaultHook>(
                [&log, error](FileOperation operation, const fs::path& path) {
                    return operation == FileOperation::open && path == log ? error : 0;
                });
        };
    };
    const Case cases[] = {
        {"a file in the folder's place",
         [&] {
             fs::remove_all(logs);
             place(logs, "a file where the folder was");
         },
         [&] { fs::remove(logs); }, nullptr},
        {"the file cannot be opened (EIO)", failOpen(EIO), [&] { hook.reset(); }, "{\"a\":1}\n"},
        {"too many open files", failOpen(EMFILE), [&] { hook.reset(); }, "{\"a\":1}\n"},
        {"a missing file the folder does not explain", failOpen(ENOENT), [&] { hook.reset(); }, "{\"a\":1}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs);
        KestrovaJSONLLogWriter::Kept made;
        KestrovaJSONLLogWriter::append("{\"a\":1}\n", log, Policy::standard(), now, made);
        c.breakIt();
        EXPECT_THROW(KestrovaJSONLLogWriter::append("{\"b\":2}\n", log, Policy::standard(), now, made),
                     std::system_error);
        if (!c.kept) {
            EXPECT_TRUE(holds(logs, "a file where the folder was"));
        }
        c.repairIt();
        if (c.kept) {
            EXPECT_TRUE(holds(log, c.kept));
        }
        KestrovaJSONLLogWriter::append("{\"c\":3}\n", log, Policy::standard(), now, made);
        EXPECT_TRUE(holds(log, std::string(c.kept ? c.kept : "") + "{\"c\":3}\n"));
        EXPECT_EQ(modeOf(logs), 0700u);
    }
}

// A writer keeps its folder and the archive names between appends, never what it found on disk: whatever someone
// else did to the log in between (removed it, rotated it, grew it, left an expired archive or a wide file), the
// next append sees the files as they are now.
TEST_F(JSONLLogWriterTest, AKeepingWriterSeesWhatOthersDidToTheLogBetweenItsAppends) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;          // between the writer's first and second append
        std::map<std::string, std::string> after; // file name -> content after the second append
    };
    const auto name = [&](const fs::path& path) { return path.filename().string(); };
    const Case cases[] = {
        {"the live file removed", [&] { fs::remove(file); }, {{name(file), "{\"b\":2}\n"}}},
        {"the live file rotated by another writer",
         [&] { fs::rename(file, archive(1)); },
         {{name(file), "{\"b\":2}\n"}, {name(archive(1)), "{\"a\":1}\n"}}},
        {"an expired archive left beside it",
         [&] { place(archive(2), "stale", 9 * day); },
         {{name(file), "{\"a\":1}\n{\"b\":2}\n"}}},
        {"the live file grown past the limit",
         [&] { place(file, std::string(4'194'300, 'L'), 60); },
         {{name(file), "{\"b\":2}\n"}, {name(archive(1)), std::string(4'194'300, 'L')}}},
        {"the live file replaced by a wide one",
         [&] {
             place(file, "{\"x\":0}\n", 60);
             fs::permissions(file, fs::perms(0666));
         },
         {{name(file), "{\"x\":0}\n{\"b\":2}\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int number = 0; number <= 3; ++number) fs::remove(number == 0 ? file : archive(number));
        KestrovaJSONLLogWriter::Kept kept;
        KestrovaJSONLLogWriter::append("{\"a\":1}\n", file, Policy::standard(), now, kept);
        c.meanwhile();
        KestrovaJSONLLogWriter::append("{\"b\":2}\n", file, Policy::standard(), now, kept);
        for (int number = 0; number <= 3; ++number) {
            const fs::path path = number == 0 ? file : archive(number);
            const auto expected = c.after.find(name(path));
            if (expected == c.after.end()) {
                EXPECT_FALSE(fs::exists(path)) << name(path);
            } else {
                EXPECT_TRUE(holds(path, expected->second));
            }
        }
        EXPECT_EQ(modeOf(file), 0600u);
    }
}

// Another process appending to the same log at the same time: every line of both lands whole, on a line of its own.
TEST_F(JSONLLogWriterTest, TwoProcessesAppendingToOneLogKeepEveryLineWhole) {
    constexpr int linesPerWriter = 400;
    const auto line = [](int writer, int index) {
        return "{\"writer\":" + std::to_string(writer) + ",\"index\":" + std::to_string(index) + ",\"pad\":\"" +
               std::string(static_cast<std::size_t>(40 + index % 50), 'p') + "\"}\n";
    };
    const std::vector<int> statuses = testing::runInChildren(2, [&](int writer) {
        KestrovaJSONLLogWriter::Kept kept;
        for (int index = 0; index < linesPerWriter; ++index) {
            KestrovaJSONLLogWriter::append(line(writer, index), file, Policy::standard(), now, kept);
        }
        return 0;
    });
    ASSERT_EQ(statuses, (std::vector<int>{0, 0}));
    const auto content = filesystem::readFile(file);
    ASSERT_TRUE(content);
    std::map<int, int> next; // writer -> the index its next line must have
    std::size_t start = 0;
    int lines = 0;
    while (start < content->size()) {
        const std::size_t end = content->find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line without its line feed at byte " << start;
        const std::string text = content->substr(start, end + 1 - start);
        int writer = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "{\"writer\":%d,\"index\":%d,", &writer, &index), 2) << text;
        ASSERT_EQ(text, line(writer, index));
        EXPECT_EQ(index, next[writer]++) << "writer " << writer;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 2 * linesPerWriter);
}

// A write the disk refuses (an I/O error, a full disk) fails the append and leaves the log as it was; the next
// append lands on a line of its own.
TEST_F(JSONLLogWriterTest, ARefusedWriteFailsTheAppendAndLeavesTheLogAsItWas) {
    using filesystem::FileOperation;
    const int errors[] = {EIO, ENOSPC, EDQUOT};
    for (const int error : errors) {
        SCOPED_TRACE(std::strerror(error));
        fs::remove(file);
        KestrovaJSONLLogWriter::Kept kept;
        KestrovaJSONLLogWriter::append("{\"a\":1}\n", file, Policy::standard(), now, kept);
        {
            filesystem::ScopedFaultHook hook([&](FileOperation operation, const fs::path& path) {
                return operation == FileOperation::write && path == file ? error : 0;
            });
            try {
                KestrovaJSONLLogWriter::append("{\"b\":2}\n", file, Policy::standard(), now, kept);
                ADD_FAILURE() << "the append did not fail";
            } catch (const std::system_error& failure) {
                EXPECT_EQ(failure.code().value(), error);
            }
        }
        EXPECT_TRUE(holds(file, "{\"a\":1}\n"));
        KestrovaJSONLLogWriter::append("{\"c\":3}\n", file, Policy::standard(), now, kept);
        EXPECT_TRUE(holds(file, "{\"a\":1}\n{\"c\":3}\n"));
    }
}

// A full disk takes none or only part of a record: the append fails, the file keeps whole lines only, and the next
// record, once there is room again, is readable on its own line.
TEST_F(JSONLLogWriterTest, ARecordIsWrittenWholeOrNotAtAll) {
    using filesystem::FileOperation;
    struct Case {
        const char* name;
        int roomForBytes; // 0: no room at all
    };
    const Case cases[] = {{"no room at all", 0}, {"room for part of the record", 5}, {"room for all but its line end", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        append("{\"a\":1}\n");
        {
            int writes = 0;
            filesystem::ScopedFaultHook hook([&](FileOperation operation, const fs::path& path) {
                if (path != file) return 0;
                if (operation == FileOperation::write) return c.roomForBytes == 0 || writes++ > 0 ? ENOSPC : 0;
                return operation == FileOperation::shortWrite ? c.roomForBytes : 0;
            });
            EXPECT_THROW(append("{\"b\":2}\n"), std::system_error);
        }
        append("{\"c\":3}\n");
        EXPECT_TRUE(holds(file, "{\"a\":1}\n{\"c\":3}\n"));
    }
}

// The same with the kernel's own short write: a process over its file-size limit gets part of the record written.
TEST_F(JSONLLogWriterTest, AShortWriteOfTheKernelLeavesOnlyWholeLines) {
    append("{\"a\":1}\n");
    const auto before = fs::file_size(file);
    const int status = testing::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(before + 4), static_cast<rlim_t>(before + 4)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        try {
            append("{\"b\":\"a record longer than the room left\"}\n");
        } catch (const std::system_error&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, 1);
    append("{\"c\":3}\n");
    EXPECT_TRUE(holds(file, "{\"a\":1}\n{\"c\":3}\n"));
}

} // namespace
} // namespace kestrova
