// Monitor scenarios on virtual time: what the field reads at each poll, the log lines written and the callbacks.
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaHost/Learning/VoiceDictionaryAutoLearningMonitor.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {
namespace {

using Status = VoiceQualitySampleEditStatus;

// Drives the auto-learning monitor through edits of a simulated text field without real waiting. A
// test sets field_, consent_ or sampling_, calls insert to start an observation, and moves time
// with advance, which runs the queue and the io_context after each slice. Results come back in
// three ways: commits_, observations_ and the JSON log that lines() reads. The monitor's callbacks
// read and write the fixture's members directly, so a change to field_ or consent_ shows at its
// next read. The log is written on a queue of its own, which must be idle before the file is read.
class MonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<VoiceDictionaryAutoLearningMonitor> makeMonitor() {
        return std::make_unique<VoiceDictionaryAutoLearningMonitor>(VoiceDictionaryAutoLearningMonitor::Dependencies{
            [this](std::optional<RunningApplication>) { return answered(field_); }, nullptr, context_, queue_, sleeper_,
            clock_, [this] { return consent_; }, [this] { return sampling_; }, [] { return true; }, [] { return false; },
            [this](const VoiceDictionaryCorrectionCandidate& candidate, VoiceLearningCommitSignal signal) {
                commits_.emplace_back(candidate, signal);
            },
            [this](const VoiceQualityEditObservation& observation) { observations_.push_back(observation); }, {}, {},
            directory_.path() / "DictionaryLearning.jsonl", logQueue_});
    }
    // The text is taken by value, so the coroutine keeps what the field held when it was asked,
    // even if the test changes field_ before it resumes.
    static Task<std::optional<std::string>> answered(std::optional<std::string> text) { co_return text; }
    // Work on one side can post work to the other, so both run in turn until the context has no
    // handler left to run. The limit of 100 rounds keeps work that reposts itself from hanging the
    // test.
    void pump() {
        for (int round = 0; round < 100; ++round) {
            queue_.runUntilIdle();
            context_.restart();
            if (context_.poll() == 0) return;
        }
    }
    void advance(double seconds) {
        // Step in small slices so every poll runs at its own time.
        for (double done = 0; done < seconds - 1e-9; done += 0.05) {
            queue_.advance(0.05);
            pump();
        }
    }
    std::vector<std::string> lines() const {
        // Lines still waiting on the log queue would be missing from the file, so this wait comes
        // first.
        logQueue_->waitUntilIdle();
        std::vector<std::string> result;
        std::ifstream file(directory_.path() / "DictionaryLearning.jsonl");
        for (std::string line; std::getline(file, line);) {
            auto object = nlohmann::json::parse(line);
            EXPECT_TRUE(object.contains("timestamp"));
            // The timestamp is checked for presence and then dropped, so that whole lines can be
            // compared. dump() writes the keys in alphabetical order, which the expected strings
            // must follow.
            object.erase("timestamp");
            result.push_back(object.dump());
        }
        return result;
    }
    void insert(VoiceDictionaryAutoLearningMonitor& monitor, const std::string& text) {
        const VoiceRewriteContext context(std::string("session-1"), std::string("Editor"),
                                          std::string("com.example.editor"), std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, false, VoicePersonalDictionary());
        monitor.observePossibleEdit(text, "i saw a castrel", text, context,
                                    RunningApplication{42, std::string("com.example.editor"), std::string("Editor"), std::nullopt});
        // Runs what the call has queued, so the observation has begun before the test moves time.
        pump();
    }

    // Runs work left over from the test while the members its callbacks use still exist.
    void TearDown() override { pump(); }

    TemporaryDirectory directory_;
    std::shared_ptr<SerialQueue> logQueue_ = std::make_shared<SerialQueue>("test.DictionaryLearningLog");
    boost::asio::io_context context_;
    ManualMainQueue queue_;
    MainQueueSleeper sleeper_{queue_};
    // Nothing in the fixture moves this clock; time passes through queue_ alone.
    ManualClock clock_;
    bool consent_ = true;
    bool sampling_ = true;
    std::optional<std::string> field_;
    std::vector<std::pair<VoiceDictionaryCorrectionCandidate, VoiceLearningCommitSignal>> commits_;
    std::vector<VoiceQualityEditObservation> observations_;
};

const std::string kInserted = "I saw a castrel";
// Both texts have 15 characters, so currentCharacters stays 15 in the log after the correction.
const std::string kCorrected = "I saw a Kestrel";
// The start of a log line, left open for the keys that sort after baselineCharacters. Lines
// skipped for lack of consent carry no baseline and are written out in full.
const std::string kBase = R"({"appName":"Editor","baselineCharacters":15,)";

TEST_F(MonitorTest, NoEditReportsOnceAtTheTenthPollAndAgainAtTheDeadline) {
    auto monitor = makeMonitor();
    field_ = kInserted;
    insert(*monitor, kInserted);
    // Each slice of virtual time also carries the poll's own turn, so polls land up to one slice late.
    advance(0.45 + 10 * 0.55 + 0.05);
    // 0.45 + 5.5 + 0.05 makes 6 seconds, or 120 slices, by which time the first report must be in
    // and the second not yet.
    ASSERT_EQ(observations_.size(), 1u) << ::testing::PrintToString(lines());
    EXPECT_EQ(observations_[0].status, Status::stableNoEdit);
    EXPECT_EQ(observations_[0].finalInsertedText, kInserted);
    EXPECT_EQ(observations_[0].sessionID, "session-1");
    advance(60);
    ASSERT_EQ(observations_.size(), 2u);
    EXPECT_EQ(observations_[1], observations_[0]);
    // The early report leaves no line of its own: the log holds just the start and the finish.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           kBase + R"("event":"observation_started","insertedCharacters":15})",
                           kBase + R"("event":"observation_finished","insertedCharacters":15})"}));
    EXPECT_FALSE(monitor->isObserving());
}

TEST_F(MonitorTest, AStableCorrectionCommitsOnceWithItsCounts) {
    auto monitor = makeMonitor();
    field_ = kInserted;
    insert(*monitor, kInserted);
    // The unchanged text is readable for 0.95 seconds before the correction appears.
    advance(0.45 + 0.5);
    field_ = kCorrected;
    advance(3);
    ASSERT_EQ(commits_.size(), 1u) << ::testing::PrintToString(lines());
    EXPECT_EQ(commits_[0].first.incorrectText, "castrel");
    EXPECT_EQ(commits_[0].first.correctedText, "Kestrel");
    EXPECT_EQ(commits_[0].second, VoiceLearningCommitSignal::stableEdit);
    ASSERT_EQ(observations_.size(), 1u);
    EXPECT_EQ(observations_[0].status, Status::edited);
    EXPECT_EQ(observations_[0].finalInsertedText, kCorrected);
    EXPECT_EQ(observations_[0].commitSignal, VoiceLearningCommitSignal::stableEdit);
    // "castrel" and "Kestrel" have seven letters each. The log carries these counts and not the
    // words.
    const std::string counts = "incorrectCharacters:7;correctedCharacters:7";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           kBase + R"("event":"observation_started","insertedCharacters":15})",
                           kBase + R"("currentCharacters":15,"event":"candidate_pending","insertedCharacters":15,"message":")" + counts + R"("})",
                           kBase + R"("currentCharacters":15,"event":"candidate_committed","insertedCharacters":15,"message":"signal:stableEdit;)" + counts + R"("})",
                           kBase + R"("currentCharacters":15,"event":"candidate_detected","insertedCharacters":15,"message":")" + counts + R"("})",
                           kBase + R"("currentCharacters":15,"event":"candidate_shadowed","insertedCharacters":15,"message":")" + counts + R"("})"}));
    // Another 70 seconds add nothing, not even a finish line: the commit ended the observation.
    advance(70);
    EXPECT_EQ(lines().size(), 5u);
}

TEST_F(MonitorTest, FocusLostCommitsAfterTheGraceWithTheLastReadableCount) {
    auto monitor = makeMonitor();
    field_ = kInserted;
    insert(*monitor, kInserted);
    advance(0.45 + 0.5);
    field_ = kCorrected;
    advance(0.5);
    // An empty optional stands for a field that can no longer be read, as opposed to one holding
    // empty text.
    field_.reset();
    advance(2);
    ASSERT_EQ(commits_.size(), 1u);
    EXPECT_EQ(commits_[0].second, VoiceLearningCommitSignal::focusLost);
    const auto all = lines();
    ASSERT_GE(all.size(), 4u);
    // The start and the pending candidate come first, so the failed read is the third line.
    EXPECT_NE(all[2].find("snapshot_unavailable"), std::string::npos) << all[2];
    const auto committed = std::find_if(all.begin(), all.end(), [](const std::string& line) {
        return line.find("candidate_committed") != std::string::npos;
    });
    ASSERT_NE(committed, all.end());
    // The field is unreadable by the time of the commit, so the 15 must come from the last text
    // that was read.
    EXPECT_NE(committed->find(R"("currentCharacters":15)"), std::string::npos) << *committed;
    EXPECT_NE(committed->find("signal:focusLost"), std::string::npos) << *committed;
}

TEST_F(MonitorTest, TheLogIsWrittenOffTheMainThreadInTheOrderLogged) {
    const std::thread::id mainThread = std::this_thread::get_id();
    std::mutex mutex;
    int writesOnMainThread = 0;
    int writes = 0;
    // Counts each opening of the log file and notes the thread it happens on. The mutex is needed
    // because the hook can run on the log queue's thread while the counters belong to the test's.
    filesystem::ScopedFaultHook watching([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
        if (operation == filesystem::FileOperation::open && path.filename() == "DictionaryLearning.jsonl") {
            std::lock_guard lock(mutex);
            ++writes;
            if (std::this_thread::get_id() == mainThread) ++writesOnMainThread;
        }
        return 0;
    });
    auto monitor = makeMonitor();
    consent_ = false;
    insert(*monitor, kInserted);
    consent_ = true;
    field_ = kInserted;
    insert(*monitor, kInserted);
    advance(VoiceDictionaryAutoLearningMonitor::firstWaitSeconds + 0.1);
    // lines() also waits for the log queue, so both writes have been counted before the checks
    // below.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"appName":"Editor","event":"observation_skipped_without_consent","insertedCharacters":15})",
                           kBase + R"("event":"observation_started","insertedCharacters":15})"}));
    std::lock_guard lock(mutex);
    // One opening for each of the two lines.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(writesOnMainThread, 0);
}

TEST_F(MonitorTest, ConsentRevokedAndCancelEndTheObservation) {
    auto monitor = makeMonitor();
    consent_ = false;
    insert(*monitor, kInserted);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"appName":"Editor","event":"observation_skipped_without_consent","insertedCharacters":15})"}));
    consent_ = true;
    field_ = kInserted;
    insert(*monitor, kInserted);
    advance(1);
    consent_ = false;
    // Long enough to pass the deadline, so a finish line or a report would have shown if the
    // observation had survived the loss of consent.
    advance(70);
    auto all = lines();
    // The skipped attempt, the second insert's start and its stop.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], kBase + R"("event":"observation_stopped_after_consent_revoked","insertedCharacters":15})");
    EXPECT_TRUE(observations_.empty());

    consent_ = true;
    insert(*monitor, kInserted);
    advance(1);
    monitor->cancelObservation();
    // Cancelling again with nothing under observation must have no effect and add no line.
    monitor->cancelObservation();
    // The correction comes after the cancel, so a poll still running would find it and commit.
    field_ = kCorrected;
    advance(70);
    EXPECT_EQ(lines().size(), 4u); // only the new observation's start
    EXPECT_TRUE(commits_.empty());
    EXPECT_TRUE(observations_.empty());
}

TEST_F(MonitorTest, AnUnreadableFieldFallsBackToTheInsertedText) {
    auto monitor = makeMonitor();
    // field_ is never set, so every read in this test comes back empty.
    insert(*monitor, kInserted);
    advance(61);
    ASSERT_EQ(observations_.size(), 1u);
    EXPECT_EQ(observations_[0].status, Status::stableNoEdit);
    EXPECT_EQ(observations_[0].finalInsertedText, kInserted);
    const auto all = lines();
    EXPECT_EQ(all.front(), kBase + R"("event":"observation_started","insertedCharacters":15})");
    EXPECT_EQ(all[1], kBase + R"("event":"snapshot_unavailable","insertedCharacters":15,"message":"checkpoint:1"})");
    // Only the first two lines and the last are compared, which leaves open how many failed reads
    // are logged between them.
    EXPECT_EQ(all.back(), kBase + R"("event":"observation_finished","insertedCharacters":15})");
}

} // namespace
} // namespace kestrova::testing
