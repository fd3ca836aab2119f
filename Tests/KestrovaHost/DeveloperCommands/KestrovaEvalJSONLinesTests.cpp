/*
 * Checks the JSON Lines writer and the millisecond helper of KestrovaEvalCommand. The writer tests
 * compare whole files and permission bits, then disturb the write: a blocked folder, a file-size
 * limit, and two processes writing to one path while one of them is killed. Throughout, the target
 * must hold its earlier content or one complete new version. The limit and the kill apply to
 * forked children, so the test process carries on and inspects what they left.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/ProcessTesting.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using testing::TemporaryDirectory;

// The marker keeps an unreadable file apart from an empty one, and it shows up in the failure
// message.
std::string contents(const std::filesystem::path& file) { return filesystem::readFile(file).value_or("<missing>"); }

// A failed stat gives 0, which cannot pass for the expected 0600. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a stray one of those would fail the comparison too.
mode_t modeOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(KestrovaEvalJSONLinesTest, GoldenBytes) {
    const KestrovaEvalASRPrediction ok{.id = "zh-1", .audio = "zh/你好.wav", .transcript = "你好，世界 \"/\"", .latencyMs = 1500};
    // No transcript is set here, and the expected line leaves the key out instead of writing null.
    const KestrovaEvalASRPrediction failed{.id = "en-1", .audio = "en/a.wav", .latencyMs = 7, .errorType = "URLError"};
    const KestrovaEvalASRBoundaryRow row{
        .id = "zh-1",
        .audio = "zh/你好.wav",
        .segments = {{.index = 2, .startTimeMs = 10, .endTimeMs = 20, .text = "好",
                      .words = {{.text = " 好", .startTimeMs = 10, .endTimeMs = 20}}}}};
    struct Case {
        const char* name;
        std::vector<json::JSON> rows;
        std::string expected;
    };
    // Zero rows still give a single newline. Keys come out in alphabetical order at each level,
    // whatever order the fields were set in.
    const Case cases[] = {
        {"empty", {}, "\n"},
        {"one, slash and Chinese unescaped",
         {json::JSON(ok)},
         "{\"audio\":\"zh/你好.wav\",\"id\":\"zh-1\",\"latencyMs\":1500,\"transcript\":\"你好，世界 \\\"/\\\"\"}\n"},
        {"three lines",
         {json::JSON(failed), json::JSON(failed), json::JSON(ok)},
         "{\"audio\":\"en/a.wav\",\"errorType\":\"URLError\",\"id\":\"en-1\",\"latencyMs\":7}\n"
         "{\"audio\":\"en/a.wav\",\"errorType\":\"URLError\",\"id\":\"en-1\",\"latencyMs\":7}\n"
         "{\"audio\":\"zh/你好.wav\",\"id\":\"zh-1\",\"latencyMs\":1500,\"transcript\":\"你好，世界 \\\"/\\\"\"}\n"},
        {"nested keys sorted",
         {json::JSON(row)},
         "{\"audio\":\"zh/你好.wav\",\"id\":\"zh-1\",\"segments\":[{\"endTimeMs\":20,\"index\":2,\"startTimeMs\":10,"
         "\"text\":\"好\",\"words\":[{\"endTimeMs\":20,\"startTimeMs\":10,\"text\":\" 好\"}]}]}\n"},
    };
    TemporaryDirectory folder;
    for (const auto& c : cases) {
        // The case name becomes the file name, so a name in the table must not contain a slash.
        const auto file = folder / (std::string(c.name) + ".jsonl");
        KestrovaEvalCommand::writeJSONLineValues(c.rows, file);
        EXPECT_EQ(contents(file), c.expected) << c.name;
        EXPECT_EQ(modeOf(file), 0600u) << c.name;
    }
    // The typed entry point writes the same bytes.
    KestrovaEvalCommand::writeJSONLines(std::vector{failed}, folder / "typed.jsonl");
    EXPECT_EQ(contents(folder / "typed.jsonl"), "{\"audio\":\"en/a.wav\",\"errorType\":\"URLError\",\"id\":\"en-1\",\"latencyMs\":7}\n");
}

TEST(KestrovaEvalJSONLinesTest, CreatesFoldersAndReplacesAnOpenFileAsPrivate) {
    TemporaryDirectory folder;
    // Neither "a" nor "a/b" exists yet, so the writer has to create both levels.
    const auto nested = folder / "a/b/out.jsonl";
    KestrovaEvalCommand::writeJSONLineValues({json::JSON{{"id", "x"}}}, nested);
    EXPECT_EQ(contents(nested), "{\"id\":\"x\"}\n");

    const auto existing = folder / "old.jsonl";
    {
        // The old text is longer than the new row, so overwriting in place without truncating
        // would leave a tail. The file is then opened up to 0644 to show that its mode is not
        // carried over.
        std::ofstream(existing) << "old content that is longer than the new one\n";
    }
    ::chmod(existing.c_str(), 0644);
    KestrovaEvalCommand::writeJSONLineValues({json::JSON{{"id", "y"}}}, existing);
    EXPECT_EQ(contents(existing), "{\"id\":\"y\"}\n");
    EXPECT_EQ(modeOf(existing), 0600u);
}

TEST(KestrovaEvalJSONLinesTest, FailedWritesLeaveTheEarlierFile) {
    TemporaryDirectory folder;
    // A plain file where the parent folder should be.
    { std::ofstream(folder / "blocker") << "x"; }
    // A folder cannot be created where a plain file stands, so the call fails even though there
    // are no rows to write.
    EXPECT_THROW(KestrovaEvalCommand::writeJSONLineValues({}, folder / "blocker/out.jsonl"), std::system_error);

    const auto file = folder / "keep.jsonl";
    { std::ofstream(file) << "earlier\n"; }
    const std::vector<json::JSON> rows(50, json::JSON::object({{"id", "a longer row than the file may hold"}}));
    // A write that fails halfway (the file-size limit stands in for a full disk): EFBIG, the earlier file stays.
    const int status = testing::exitStatusInForkedChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the process; with the signal
        // ignored, the write fails with EFBIG instead. One row is 45 bytes with its newline and
        // all 50 are 2250, so a limit of 64 falls inside the second row. A child is used because a
        // lowered hard limit cannot be raised again without privileges.
        struct rlimit limit {64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        try {
            KestrovaEvalCommand::writeJSONLineValues(rows, file);
        } catch (const std::system_error& error) {
            // The exit code tells the outcomes apart: 0 for the expected error, 1 for a write that
            // went through, 2 for another system error, 3 if the limit could not be set.
            return error.code().value() == EFBIG ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(file), "earlier\n");
    // The two entries are "blocker" and "keep.jsonl".
    auto entries = std::distance(std::filesystem::directory_iterator(folder.path()), {});
    EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

TEST(KestrovaEvalJSONLinesTest, CrashAndConcurrentWriterNeverLeaveAPartialFile) {
    TemporaryDirectory folder;
    const auto file = folder / "rows.jsonl";
    const auto rowsOf = [](const std::string& letter) {
        // Each line is 210 bytes, so a version is 420000 bytes, large enough for a kill or a read
        // to land in the middle of a write. Both versions have the same size, so only comparing
        // the contents can reveal a mixture.
        std::vector<json::JSON> rows(2000, json::JSON{{"id", std::string(200, letter[0])}});
        return rows;
    };
    KestrovaEvalCommand::writeJSONLineValues(rowsOf("a"), file);
    const auto expectedA = contents(file);
    KestrovaEvalCommand::writeJSONLineValues(rowsOf("b"), folder / "b.jsonl");
    const auto expectedB = contents(folder / "b.jsonl");

    // Two writers at once, one of them killed while it writes: the file is always one whole version.
    const auto writer = [&](const std::string& letter) {
        pid_t child = ::fork();
        // The child must not return into the test: _exit skips the destructors and exit handlers
        // it inherited, which belong to the parent. Catching here also keeps an exception from
        // unwinding into the copied test frames.
        if (child == 0) {
            try {
                for (int i = 0; i < 40; ++i) KestrovaEvalCommand::writeJSONLineValues(rowsOf(letter), file);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "writer failed: %s\n", error.what());
                ::_exit(1);
            }
            ::_exit(0);
        }
        return child;
    };
    const pid_t killed = writer("b");
    const pid_t survivor = writer("a");
    // The file was written once before the fork, so a missing file counts as a failure here as
    // well.
    for (int i = 0; i < 50; ++i) {
        const auto now = contents(file);
        EXPECT_TRUE(now == expectedA || now == expectedB) << "partial file of " << now.size() << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(killed, SIGKILL);
    // Both waits use this variable and the second overwrites the first, so the check below is
    // about the survivor; the other child may have died by the signal.
    int status = 0;
    ::waitpid(killed, &status, 0);
    ::waitpid(survivor, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Either letter is right, since the order in which the two processes made their last
    // replacement is not fixed.
    const auto last = contents(file);
    EXPECT_TRUE(last == expectedA || last == expectedB);
}

TEST(KestrovaEvalCommandTest, MillisecondsAreTruncatedAndNeverNegative) {
    ManualClock clock;
    const auto now = clock.now();
    struct Case {
        const char* name;
        WallTime start;
        std::int64_t expected;
    };
    // The manual clock stands still, so the differences are exact. 1999 microseconds give 1, where
    // rounding would give 2, and a start in the future gives 0 instead of a negative value.
    const Case cases[] = {
        {"just under 2 ms ago", now - std::chrono::microseconds(1999), 1},
        {"exactly now", now, 0},
        {"in the future", now + std::chrono::seconds(3), 0},
        {"1.5 s ago", now - std::chrono::milliseconds(1500), 1500},
    };
    for (const auto& c : cases) EXPECT_EQ(KestrovaEvalCommand::milliseconds(c.start, clock), c.expected) << c.name;
}

} // namespace
} // namespace kestrova
