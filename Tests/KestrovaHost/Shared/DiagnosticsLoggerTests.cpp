/*
 * Gives diagnostics loggers files in a temporary folder, logs records and reads the files back. A
 * record passed to log is written later on a queue shared by the logs, so a test must call
 * waitUntilIdle or wait for a completion before it looks at the file. Completions run on that
 * queue after their record has been dealt with, whether it was written or dropped. The fixture
 * supplies the folder, a clock that stands still and a console that captures output, and its
 * readers check the form of each line. The last two tests do without it and check where each log
 * is placed and that the shared loggers are single instances.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "DiagnosticTestSupport.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/Internal/DiagnosticsLogFile.h"
#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticsLogger.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticsLogger.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::keysOf;

// Replaces the process-wide console for the length of one test. The loggers are locals of the test
// bodies, so they end before the folder, clock and console held here.
class DiagnosticsLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be read before the replacement is installed; afterwards console() would return
        // the capturing one and TearDown would restore that.
        previousConsole_ = console();
        setConsole(capturedConsole);
    }
    // Runs even when an ASSERT ends the test early, so later tests do not print into this test's
    // console.
    void TearDown() override { setConsole(previousConsole_); }

    // The log's lines; fails the test when the file does not end with a line feed or holds a blank line.
    std::vector<std::string> linesOf(const fs::path& file) const {
        // A file that cannot be read counts as empty and gives no lines, without failing here.
        // Callers therefore check the number of records themselves.
        const std::string content = filesystem::readFile(file).value_or("");
        std::vector<std::string> lines;
        if (content.empty()) return lines;
        EXPECT_EQ(content.back(), '\n');
        // Leaves out the final line feed before splitting. With it, a file of two lines would give
        // a third, empty one and be reported as holding a blank line.
        lines = text::split(std::string_view(content).substr(0, content.size() - 1), "\n");
        for (const auto& line : lines) EXPECT_FALSE(line.empty()) << "blank line in " << file;
        return lines;
    }

    // Each line must be one compact, key-sorted JSON object.
    std::vector<json::JSON> recordsOf(const fs::path& file) const {
        std::vector<json::JSON> records;
        for (const auto& line : linesOf(file)) {
            const auto parsed = json::parse(line);
            EXPECT_TRUE(parsed && parsed->is_object()) << line;
            // The failure is already noted; skipping the line avoids reading an empty optional and
            // lets the remaining lines be checked.
            if (!parsed) continue;
            // Encoding the parsed value again must give the same bytes, which exposes extra
            // spaces, another key order or another spelling of a number.
            EXPECT_EQ(json::compact(*parsed), line);
            records.push_back(*parsed);
        }
        return records;
    }

    testing::TemporaryDirectory folder;
    // Starts at the current time and is not moved by any test, so a stamp worked out after logging
    // equals the one the logger took.
    ManualClock clock{systemClock().now()};
    std::shared_ptr<CapturingConsole> capturedConsole = std::make_shared<CapturingConsole>();

private:
    std::shared_ptr<ConsoleSink> previousConsole_;
};

// Sets just enough for a line with four keys. The stamp is fixed text, so these records do not
// depend on the clock.
ShortcutDiagnosticEvent shortcutEvent(const std::string& event) {
    ShortcutDiagnosticEvent record;
    record.timestamp = "2026-03-01T08:15:30Z";
    record.event = event;
    record.keyCode = 61;
    record.matched = true;
    return record;
}

TEST_F(DiagnosticsLoggerTest, RecordsBecomeCompactSortedLinesInTheOrderLogged) {
    ShortcutDiagnosticsLogger logger(folder / "logs/Shortcut.jsonl", clock);
    for (const char* event : {"key_down", "key_up", "trigger_single"}) logger.log(shortcutEvent(event));
    // Without this wait the file could still be missing or incomplete, since log returns before
    // the line has to be on disk.
    logger.waitUntilIdle();

    const auto records = recordsOf(logger.fileURL());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["event"], "key_down");
    EXPECT_EQ(records[1]["event"], "key_up");
    EXPECT_EQ(records[2]["event"], "trigger_single");
    EXPECT_EQ(keysOf(records[0]), (std::set<std::string>{"event", "keyCode", "matched", "timestamp"}));
    EXPECT_TRUE(capturedConsole->errorLines().empty());
}

// Places an unencodable record between two good ones, to show that it leaves neither a partial
// line nor a blank one and does not stop the log.
TEST_F(DiagnosticsLoggerTest, UnencodableRecordIsDroppedAndTheNextOneWritten) {
    TencentCloudASRDiagnosticsLogger logger(folder / "TencentCloudASR.jsonl", clock);
    TencentCloudASRDiagnosticEvent record{"2026-03-01T08:15:30.250Z", "S-1", "started"};
    logger.log(record);
    record.event = "audio_quality";
    record.audioMeanRMS = std::numeric_limits<double>::infinity();
    std::promise<void> dropped;
    logger.log(record, [&dropped] { dropped.set_value(); });
    // Blocks until the completion of the dropped record has run, so the final record is handed
    // over only after the drop. It also proves that a dropped record still completes; if it did
    // not, the test would hang here.
    dropped.get_future().get();
    record.event = "final";
    record.audioMeanRMS = 0.25;
    logger.log(record);
    logger.waitUntilIdle();

    const auto records = recordsOf(logger.fileURL());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["event"], "started");
    EXPECT_EQ(records[1]["event"], "final");
    EXPECT_EQ(records[1]["audioMeanRMS"], 0.25);
}

// Records logged while earlier ones are being written (from several threads, as the main thread and the recogniser
// log at once) all land, whole and each thread's in its order; one that cannot be encoded takes no other with it,
// and every completion runs once, after its own line.
TEST_F(DiagnosticsLoggerTest, RecordsLoggedInBurstsFromSeveralThreadsAllLandInOrder) {
    TencentCloudASRDiagnosticsLogger logger(folder / "TencentCloudASR.jsonl", clock);
    constexpr int perThread = 300;
    std::atomic<int> completions{0};
    std::atomic<int> completedBeforeTheirLine{0};
    auto logFrom = [&](const std::string& session) {
        for (int index = 0; index < perThread; ++index) {
            TencentCloudASRDiagnosticEvent record{"2026-03-01T08:15:30.250Z", session, std::to_string(index)};
            // Picks 7, 57, 107, 157, 207 and 257, so six of each thread's 300 records cannot be
            // encoded and 294 lines per session should remain.
            if (index % 50 == 7) record.audioMeanRMS = std::numeric_limits<double>::infinity();
            // The closing quote is part of the search text; without it, event 1 would also be
            // found in the line of event 10.
            const std::string event = "\"event\":\"" + std::to_string(index) + "\"";
            const std::string from = "\"sessionID\":\"" + session + "\"";
            const bool encodable = index % 50 != 7;
            // The strings and the flag are copied, because they end with this pass of the loop
            // while the completion may run later. The counters and the logger are held by
            // reference and must live until the wait below has finished. The counters are atomic
            // as they are shared between threads.
            logger.log(record, [&, event, from, encodable] {
                ++completions;
                if (!encodable) return;
                bool found = false;
                for (const auto& line : text::split(filesystem::readFile(logger.fileURL()).value_or(""), "\n")) {
                    found = found || (line.find(event) != std::string::npos && line.find(from) != std::string::npos);
                }
                if (!found) ++completedBeforeTheirLine;
            });
        }
    };
    std::thread first(logFrom, "A");
    std::thread second(logFrom, "B");
    // Both threads must be done logging before the wait, or records could still arrive after the
    // logger was found idle.
    first.join();
    second.join();
    logger.waitUntilIdle();

    // All 600 completions count, including those of the 12 records that were dropped.
    EXPECT_EQ(completions.load(), 2 * perThread);
    EXPECT_EQ(completedBeforeTheirLine.load(), 0);
    std::map<std::string, std::vector<int>> bySession;
    for (const auto& record : recordsOf(logger.fileURL())) {
        // Keeps the order found in the file for each session. The two threads may interleave
        // freely, so an order across sessions is not expected.
        bySession[record["sessionID"].get<std::string>()].push_back(std::stoi(record["event"].get<std::string>()));
    }
    std::vector<int> expected;
    for (int index = 0; index < perThread; ++index) {
        if (index % 50 != 7) expected.push_back(index);
    }
    EXPECT_EQ(bySession["A"], expected);
    EXPECT_EQ(bySession["B"], expected);
    // Looking up A and B above creates them if they are absent, so this check can only reveal an
    // additional session, such as one from a garbled line.
    EXPECT_EQ(bySession.size(), 2u);
}

// The logs share one writer: records two logs are given at one moment each land in their own file, in order, and a
// log ended by the completion of another's record (on the writer itself) still writes what it was given before.
TEST_F(DiagnosticsLoggerTest, LogsWrittenTogetherKeepTheirLinesAndOneEndedOnTheWriterWritesWhatItWasGiven) {
    auto shortcuts = std::make_unique<ShortcutDiagnosticsLogger>(folder / "Shortcut.jsonl", clock);
    // Taken now because the logger itself will be gone when its file is read.
    const fs::path shortcutFile = shortcuts->fileURL();
    TencentCloudASRDiagnosticsLogger recogniser(folder / "TencentCloudASR.jsonl", clock);
    // The writer waits while the records of both logs are handed over, so they are written in one go.
    std::promise<void> opened;
    // Holds the writer until the promise is fulfilled. A plain future cannot be copied, so share()
    // is what makes this closure copyable.
    diagnostics::DiagnosticsLogFile::writerQueue().async([gate = opened.get_future().share()] { gate.wait(); });
    // Destroys the other logger on the writer while both of its records are still waiting for that
    // same writer. Its destructor cannot simply wait for the queue there, as it would be waiting
    // for itself.
    recogniser.log(TencentCloudASRDiagnosticEvent{"2026-03-01T08:15:30.250Z", "S-1", "started"},
                   [&shortcuts] { shortcuts.reset(); });
    shortcuts->log(shortcutEvent("key_down"));
    recogniser.log(TencentCloudASRDiagnosticEvent{"2026-03-01T08:15:30.260Z", "S-1", "final"});
    shortcuts->log(shortcutEvent("key_up"));
    // Up to here the closed gate keeps the completion from resetting shortcuts, so using the
    // pointer on this thread is in order. After this call the writer may reset it at any moment,
    // and it must not be touched until the recogniser is idle.
    opened.set_value();
    recogniser.waitUntilIdle();

    EXPECT_EQ(shortcuts, nullptr);
    std::vector<std::string> events;
    for (const auto& record : recordsOf(shortcutFile)) events.push_back(record["event"].get<std::string>());
    EXPECT_EQ(events, (std::vector<std::string>{"key_down", "key_up"}));
    events.clear();
    for (const auto& record : recordsOf(recogniser.fileURL())) events.push_back(record["event"].get<std::string>());
    EXPECT_EQ(events, (std::vector<std::string>{"started", "final"}));
}

// Reads the file inside the completion and not after a wait, so the content is what was on disk at
// the moment the completion ran.
TEST_F(DiagnosticsLoggerTest, CompletionRunsOnceTheLineIsOnDisk) {
    DeepSeekRewriteDiagnosticsLogger logger(folder / "DeepSeekRewrite.jsonl", clock);
    DeepSeekRewriteDiagnosticEvent fields;
    fields.requestID = "R-1";
    fields.event = "started";
    fields.operation = "final_rewrite";
    std::promise<std::string> written;
    logger.log(DeepSeekRewriteDiagnosticEvent::make(fields, false),
               [&] { written.set_value(filesystem::readFile(logger.fileURL()).value_or("")); });
    const std::string content = written.get_future().get();
    EXPECT_NE(content.find("\"requestID\":\"R-1\""), std::string::npos) << content;
}

// An absent and an empty application name both leave the key out, while an empty reason is still
// written as an empty string.
TEST_F(DiagnosticsLoggerTest, SimpleEventsWriteOnlyPresentNonEmptyApplicationKeys) {
    struct Case {
        const char* name;
        std::string reason;
        std::optional<std::string> appName;
        std::optional<std::string> bundleIdentifier;
        // Can stop before the timestamp because keys are sorted and "timestamp" comes after the
        // others used here; the common ending is appended below.
        std::string expectedLine; // without the timestamp
    };
    const Case cases[] = {
        {"empty app name and no bundle", "draft_missing", "", std::nullopt,
         R"({"event":"continuous_rewrite_writeback_strategy","reason":"draft_missing",)"},
        {"empty reason is still written", "", std::nullopt, std::nullopt,
         R"({"event":"continuous_rewrite_writeback_strategy","reason":"",)"},
        {"both application keys", "paste", "Notes", "com.example.notes",
         R"({"appName":"Notes","bundleIdentifier":"com.example.notes",)"
         R"("event":"continuous_rewrite_writeback_strategy","reason":"paste",)"},
    };
    ContinuousRewriteDiagnosticsLogger logger(folder / "ContinuousRewrite.jsonl", clock);
    for (const auto& c : cases) {
        logger.logSimpleEvent("continuous_rewrite_writeback_strategy", c.reason, c.appName, c.bundleIdentifier);
    }
    logger.waitUntilIdle();
    const auto lines = linesOf(logger.fileURL());
    // Stops on a different count, since the loop uses one index for both the lines and the cases.
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::string stamp = R"("timestamp":")" + dates::iso8601(clock.now()) + R"("})";
    for (std::size_t index = 0; index < lines.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        EXPECT_EQ(lines[index], cases[index].expectedLine + stamp);
    }
}

// The console rounds the similarity to two decimals, so 0.876 prints as 0.88, but the log keeps
// the value as given. An adopted result records its characters and a discarded one its reason, and
// neither carries the other's key.
TEST_F(DiagnosticsLoggerTest, SpeculativeOutcomesGoToStandardErrorAndTheLog) {
    SpeculativeRewriteDiagnosticsLogger logger(folder / "SpeculativeRewrite.jsonl", clock);
    logger.logAdopt(0.876, 42);
    logger.logDiscard("similarityBelowThreshold", 0.5);
    logger.waitUntilIdle();

    const std::vector<std::string> expectedConsole = {
        "[speculative_rewrite] adopt similarity=0.88 chars=42",
        "[speculative_rewrite] discard reason=similarityBelowThreshold similarity=0.50",
    };
    EXPECT_EQ(capturedConsole->errorLines(), expectedConsole);
    const auto records = recordsOf(logger.fileURL());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(keysOf(records[0]), (std::set<std::string>{"event", "outputCharacters", "similarity", "timestamp"}));
    EXPECT_EQ(records[0]["event"], "adopt");
    EXPECT_EQ(records[0]["similarity"], 0.876);
    EXPECT_EQ(records[0]["outputCharacters"], 42);
    EXPECT_EQ(records[0]["timestamp"], dates::iso8601(clock.now()));
    EXPECT_EQ(keysOf(records[1]), (std::set<std::string>{"discardReason", "event", "similarity", "timestamp"}));
    EXPECT_EQ(records[1]["discardReason"], "similarityBelowThreshold");
}

TEST_F(DiagnosticsLoggerTest, NotANumberSimilarityStillPrintsButWritesNoLine) {
    SpeculativeRewriteDiagnosticsLogger logger(folder / "SpeculativeRewrite.jsonl", clock);
    logger.logAdopt(std::nan(""), 3);
    // Zero is an ordinary similarity and is written, unlike the NaN before it.
    logger.logDiscard("speculativeMissing", 0);
    logger.waitUntilIdle();

    ASSERT_EQ(capturedConsole->errorLines().size(), 2u);
    // How NaN is printed differs between platforms, so only the start of the line is compared:
    // rfind with position 0 can match nowhere but at the beginning.
    EXPECT_EQ(capturedConsole->errorLines()[0].rfind("[speculative_rewrite] adopt similarity=", 0), 0u);
    const auto records = recordsOf(logger.fileURL());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "discard");
}

TEST_F(DiagnosticsLoggerTest, UnwritableLogFailsSilently) {
    // A regular file takes the place of a parent folder, so the log's folder cannot be created,
    // whatever rights the user running the test has.
    filesystem::writeFileAtomically(folder / "blocker", "a file where the logs folder should be");
    VoiceOverlayDiagnosticsLogger logger(folder / "blocker/Logs/VoiceOverlay.jsonl", clock);
    std::promise<void> finished;
    logger.log(VoiceOverlayDiagnosticEvent{"2026-03-01T08:15:30.250Z", "O-1", "transcript_visible"},
               [&finished] { finished.set_value(); });
    // The completion must run although nothing could be written. The second record then shows that
    // the first failure does not leave the logger stuck.
    finished.get_future().get();
    logger.log(VoiceOverlayDiagnosticEvent{"2026-03-01T08:15:30.250Z", "O-1", "hidden"});
    logger.waitUntilIdle();
    EXPECT_FALSE(fs::exists(folder / "blocker/Logs"));
    EXPECT_TRUE(capturedConsole->errorLines().empty());
}

// The logger makes its folder once; the user deleting the logs between two records loses neither.
TEST_F(DiagnosticsLoggerTest, ALogWhoseFolderWasDeletedGoesOnInAFolderMadeAgain) {
    ShortcutDiagnosticsLogger logger(folder / "Kestrova/Logs/Shortcut.jsonl", clock);
    logger.log(shortcutEvent("key_down"));
    // The first line has to be on disk before the folder is removed; otherwise it could be written
    // afterwards and appear in the new file. As it is, key_down goes away with the folder and only
    // key_up is left.
    logger.waitUntilIdle();
    fs::remove_all(folder / "Kestrova");
    logger.log(shortcutEvent("key_up"));
    logger.waitUntilIdle();
    const auto records = recordsOf(logger.fileURL());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "key_up");
    std::error_code error;
    // The folder made again must have exactly mode 0700, with full rights for the owner and none
    // for group or others.
    EXPECT_EQ(fs::status(folder / "Kestrova/Logs", error).permissions(), fs::perms::owner_all);
}

TEST_F(DiagnosticsLoggerTest, AFullLogIsRotatedBeforeALineWouldPassTheLimit) {
    ShortcutDiagnosticsLogger logger(folder / "Shortcut.jsonl", clock);
    // Together with the line feed this is 4,194,304 bytes, or 4 x 1024 x 1024, so any further line
    // would go beyond that size. The old content must move whole to archive 1 and the new line
    // must start a fresh file.
    const std::string full = std::string(4'194'303, 'x') + "\n";
    filesystem::writeFileAtomically(logger.fileURL(), full);
    logger.log(shortcutEvent("key_down"));
    logger.waitUntilIdle();

    const auto archive = KestrovaJSONLLogWriter::archivePath(logger.fileURL(), 1);
    EXPECT_EQ(fs::file_size(archive), full.size());
    const auto records = recordsOf(logger.fileURL());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "key_down");
}

// Walks each logger through the order of precedence: the default below the state folder, then the
// common logs folder, then the logger's own variable. Each step adds to the settings of the one
// before, so a later success means that it overrides the earlier ones.
TEST(DiagnosticsLoggerLocations, EachLoggerHasItsVariableAndFileName) {
    testing::TemporaryDirectory folder;
    const Environment base = folder.isolatedEnvironment();
    using Locator = fs::path (*)(const Environment&);
    struct Case {
        const char* variable;
        const char* fileName;
        Locator locate;
    };
    const Case cases[] = {
        {"KESTROVA_CONTINUOUS_REWRITE_LOG_PATH", "ContinuousRewrite.jsonl",
         &ContinuousRewriteDiagnosticsLogger::defaultLogURL},
        {"KESTROVA_REWRITE_LOG_PATH", "DeepSeekRewrite.jsonl", &DeepSeekRewriteDiagnosticsLogger::defaultLogURL},
        {"KESTROVA_SCREEN_REPLY_LOG_PATH", "ScreenReply.jsonl", &ScreenReplyDiagnosticsLogger::defaultLogURL},
        {"KESTROVA_SHORTCUT_LOG_PATH", "Shortcut.jsonl", &ShortcutDiagnosticsLogger::defaultLogURL},
        {"KESTROVA_SPECULATIVE_REWRITE_LOG_PATH", "SpeculativeRewrite.jsonl",
         &SpeculativeRewriteDiagnosticsLogger::defaultLogURL},
        {"KESTROVA_ASR_LOG_PATH", "TencentCloudASR.jsonl", &TencentCloudASRDiagnosticsLogger::defaultLogURL},
        {"KESTROVA_OVERLAY_LOG_PATH", "VoiceOverlay.jsonl", &VoiceOverlayDiagnosticsLogger::defaultLogURL},
    };
    const fs::path logsDirectory = folder / "custom-logs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        // A fresh copy for each row, so that variables set for one logger do not carry over to the
        // next.
        Environment environment = base;
        EXPECT_EQ(c.locate(environment), fs::path(base.at("XDG_STATE_HOME")) / "Kestrova/Logs" / c.fileName);
        environment["KESTROVA_LOGS_DIR"] = logsDirectory.string();
        EXPECT_EQ(c.locate(environment), logsDirectory / c.fileName);
        // A value of nothing but spaces counts as not set and falls back to the common folder.
        environment[c.variable] = "  ";
        EXPECT_EQ(c.locate(environment), logsDirectory / c.fileName);
        // This variable names the complete file, not a folder, so the usual file name is not
        // appended.
        environment[c.variable] = (folder / "elsewhere/own.log").string();
        EXPECT_EQ(c.locate(environment), folder / "elsewhere/own.log");
    }
}

TEST(DiagnosticsLoggerShared, OneInstanceEvenWhenFirstUsedFromSeveralThreads) {
    std::vector<std::future<const void*>> results;
    for (int index = 0; index < 8; ++index) {
        // The async policy makes each call run on a thread of its own. Without it, the calls could
        // be deferred and run one after another on this thread, and the first use would never be
        // contested.
        results.push_back(std::async(std::launch::async, [] {
            return static_cast<const void*>(&VoiceOverlayDiagnosticsLogger::shared());
        }));
    }
    const void* first = results.front().get();
    // Starts at 1 because a future gives its result only once and the first was already taken
    // above.
    for (std::size_t index = 1; index < results.size(); ++index) EXPECT_EQ(results[index].get(), first);
    EXPECT_EQ(&ShortcutDiagnosticsLogger::shared(), &ShortcutDiagnosticsLogger::shared());
}

} // namespace
} // namespace kestrova
