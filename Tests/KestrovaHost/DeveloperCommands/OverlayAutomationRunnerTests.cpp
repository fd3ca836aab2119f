/*
 * Plays overlay automation plans on virtual time and compares what the runner asked for, and when,
 * with written-out scripts. One recording host stands in for both the application and its caption
 * panel, so calls of both kinds land in a single ordered list with the queue's time beside them.
 * The fixture owns the queue, clock, display, log and settings the runner is built on. A test
 * makes a runner, plays a plan to its end in small steps, then reads the recorded calls or the
 * recogniser's log rows. Tests that play several runs swap in a new host before making the next
 * runner.
 */
#include <gtest/gtest.h>

#include <set>

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/DeveloperCommands/OverlayAutomationRunner.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using Scenario = OverlayAutomationPlan::Scenario;

// Cuts off fractions and leaves out width and height, so two rects of different size at the same
// origin read alike. A test that cares about the size has to check it separately.
std::string rectText(const std::optional<ScreenRect>& rect) {
    if (!rect) return "none";
    return std::to_string(static_cast<int>(rect->x)) + "," + std::to_string(static_cast<int>(rect->y));
}

// Records every overlay and application call, in order, with the virtual time it came at. A status hides itself
// after its delay, as the real overlay does.
class RecordingHost final : public OverlayAutomationHost, public VoiceCaptionPanelControlling {
public:
    // The queue is held by reference, since it supplies the time of each record and runs the
    // delayed hides. It has to outlive the host, which the fixture ensures by declaring it first.
    explicit RecordingHost(ManualMainQueue& queue) : queue_(queue) {}

    // Grows in step with times: record adds to both, so index i in one belongs to index i in the
    // other, and timeOf relies on that.
    std::vector<std::string> calls;
    std::vector<double> times;
    std::vector<std::optional<std::string>> sessionIDs;
    std::vector<std::optional<std::string>> screenIDs;
    std::vector<RealtimeTranscriptSnapshot> snapshots;
    bool visible = false;

    void record(std::string call) {
        calls.push_back(std::move(call));
        times.push_back(queue_.uptime());
    }
    // The occurrence counts from 0 and drops only on a matching call, because the text is compared
    // first. Asking for "refresh" with 2 passes over two matches and returns the time of the
    // third. A call that never came gives -1.
    double timeOf(const std::string& call, std::size_t occurrence = 0) const {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == call && occurrence-- == 0) return times[i];
        }
        return -1;
    }

    // OverlayAutomationHost
    VoiceCaptionPanelControlling& captionPanel() override { return *this; }
    void resetCurrentSessionState() override { record("resetSession"); }
    void refreshMenuState() override { record("refresh"); }
    void quit() override { record("quit"); }
    VoiceOutputLanguage selectedOutputLanguage() const override { return VoiceOutputLanguage::english; }
    VoiceInterfaceLanguage interfaceLanguage() const override { return VoiceInterfaceLanguage::english; }

    // VoiceCaptionPanelControlling
    bool isVisible() const override { return visible; }
    bool isPresentingLoading() const override { return false; }
    void setOnContextualResultHidden(std::function<void()>) override {}
    // The identifier goes into its own list and not into the call text, because it ends in a UUID
    // that differs between sessions and could not be written into an expected list.
    void setDiagnosticSessionID(const std::optional<std::string>& id) override {
        sessionIDs.push_back(id);
        record("sessionID");
    }
    void setDiagnosticInteractionMode(const std::optional<std::string>& mode) override {
        record("mode " + mode.value_or("none"));
    }
    void setPreferredScreenID(const std::optional<std::string>& id) override {
        screenIDs.push_back(id);
        record("screen " + id.value_or("none"));
    }
    void syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>& snapshot) override {
        // An absent snapshot still shows in the call list, as "sync -1", but is not stored.
        if (snapshot) snapshots.push_back(*snapshot);
        record("sync " + std::to_string(snapshot ? snapshot->revision : -1));
    }
    void setSessionOutputLanguage(VoiceOutputLanguage language) override {
        record(std::string("language ") + std::string(rawValue(language)));
    }
    // None of the expected scripts contains "palette", so recording it makes a stray call fail the
    // comparison.
    void setWaveformPaletteForNonVoiceInput() override { record("palette"); }
    void showOverlay(const std::optional<ScreenRect>& anchor) override { show("showOverlay " + rectText(anchor)); }
    void showMiniOverlay(const std::optional<ScreenRect>& anchor) override { show("showMini " + rectText(anchor)); }
    void showMouseFollowingOverlay() override { show("showMouseFollowing"); }
    void showLoading(const std::string& message, const std::optional<ScreenRect>& anchor) override {
        show("loading " + message + " " + rectText(anchor));
    }
    void updateLoadingMessage(const std::string& message) override { record("updateLoading " + message); }
    void showStatus(const std::string& message, bool, double delay, const std::optional<ScreenRect>& anchor) override {
        show("status " + message + " " + rectText(anchor));
        hideAfter(delay);
    }
    void showRetryStatus(const std::string& message, const std::string& action, double delay,
                         std::function<void()> onRetry) override {
        show("retry " + message + " " + action);
        // Answers at once, as if the user had pressed the action, and before the hide is
        // scheduled. Anything the callback asks of this host is recorded straight after the retry
        // row.
        if (onRetry) onRetry();
        hideAfter(delay);
    }
    void showActionStatus(const std::string&, const std::string&, double, std::function<void()>) override {}
    void apply(const VoiceRealtimeEvent& event) override {
        if (const auto* partial = std::get_if<VoiceRealtimeEvent::PartialTranscript>(&event.value)) {
            record(std::string("partial ") + (partial->isStable ? "stable" : "unstable"));
        } else if (const auto* level = std::get_if<VoiceRealtimeEvent::AudioLevelUpdated>(&event.value)) {
            // std::to_string writes six decimals, so 0.22 becomes "0.220000" and its first four
            // characters give "0.22".
            record("level " + std::to_string(level->level).substr(0, 4));
        } else {
            record("apply other");
        }
    }
    void applyWaveformOnly(const VoiceRealtimeEvent& event, bool followsMouse, bool mini) override {
        const auto* level = std::get_if<VoiceRealtimeEvent::AudioLevelUpdated>(&event.value);
        record("waveform " + (level ? std::to_string(level->level).substr(0, 4) : "?") + (followsMouse ? " mouse" : "") +
               (mini ? " mini" : ""));
    }
    void reset() override {
        visible = false;
        record("reset");
    }
    void showPreparing(const std::optional<ScreenRect>&) override {}
    void hideRecordingOverlay() override {}
    void showInsertedText(const std::string&) override {}
    void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchor) override {
        // Keeps the first line of the result, so expected lists stay short when the text has
        // several lines.
        show("result " + text::split(text, "\n").front() + " " + rectText(anchor));
    }
    void showPermissionNotice(const VoicePermissionGuidance&) override {}

private:
    void show(std::string call) {
        visible = true;
        record(std::move(call));
    }
    // Clears the flag without recording a call, so a hide can be noticed only through isVisible,
    // and the expected lists need no entry for it.
    void hideAfter(double delay) {
        queue_.postAfter(delay, [this] { visible = false; });
    }
    ManualMainQueue& queue_;
};

class OverlayAutomationFixture : public ::testing::Test {
protected:
    // The screens carry ids 1 and 2, which reach the host as "1" and "2", while a plan picks a
    // screen by an index counted from 0.
    OverlayAutomationFixture()
        : display(std::vector<ScreenInfo>{ScreenInfo{1, "Main", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
                    ScreenInfo{2, "Side", {1920, 0, 1280, 800}, {1920, 25, 1280, 775}}}),
          log(folder / "TencentCloudASR.jsonl", clock) {}

    // The runner is given the host of this moment, whereas the flush hook looks the member up when
    // it is called. Swap the host before making the runner and not during a run, or "flush" and
    // "quit" would land in different lists.
    std::shared_ptr<OverlayAutomationRunner> makeRunner(Environment environment = {}) {
        return std::make_shared<OverlayAutomationRunner>(
            host, OverlayAutomationRunner::Dependencies{.mainQueue = queue,
                                                        .display = display,
                                                        .recogniserLog = log,
                                                        .clock = clock,
                                                        .userDefaults = defaults,
                                                        .environment = std::move(environment),
                                                        .flushBeforeQuit = [this] { host->record("flush"); }});
    }

    // Plays to the end on virtual time; the manual clock follows the queue.
    void play(OverlayAutomationRunner& runner, const OverlayAutomationPlan& plan) {
        runner.runOverlayAutomation(plan);
        // The bound of 100000 turns at 0.01 s allows 1000 s of virtual time, so a runner that
        // never finishes fails the test instead of hanging it. Queue and clock move by the same
        // amount, which keeps times taken from either in step.
        for (int turn = 0; turn < 100000 && !runner.isFinished(); ++turn) {
            log.waitUntilIdle();
            queue.runUntilIdle();
            if (runner.isFinished()) break;
            queue.advance(0.01);
            clock.advance(0.01);
        }
        // A fatal assertion in a helper returns from the helper alone, so the calling test still
        // carries on with whatever was recorded.
        ASSERT_TRUE(runner.isFinished());
    }

    std::vector<json::JSON> records() {
        // Rows still waiting to be written would be missed without this. A file that does not
        // exist gives no rows, and a line that does not parse stays as a null row, so later rows
        // keep their positions.
        log.waitUntilIdle();
        std::vector<json::JSON> rows;
        for (const auto& line : text::split(filesystem::readFile(log.fileURL()).value_or(""), "\n")) {
            if (!line.empty()) rows.push_back(json::parse(line).value_or(nullptr));
        }
        return rows;
    }

    // Members are built in this order and destroyed in reverse. The log needs the folder and the
    // clock, and the host needs the queue, so those come first; the log is also gone before its
    // folder is.
    testing::TemporaryDirectory folder;
    ManualMainQueue queue;
    ManualClock clock;
    SimulatedDisplay display;
    TencentCloudASRDiagnosticsLogger log;
    InMemoryUserDefaults defaults;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(queue);
};

// Fields not named here keep the plan's defaults; a test that needs a repeat count or a screen
// sets it on the returned plan.
OverlayAutomationPlan planOf(std::vector<Scenario> scenarios, double step = 0.18) {
    return OverlayAutomationPlan{.scenarios = std::move(scenarios), .stepSeconds = step};
}

// The calls of one scenario's script, without the runner's preparation and closing.
std::vector<std::string> scriptCalls(const RecordingHost& host) {
    std::vector<std::string> calls;
    // The preparation has a "reset" of its own, but it comes before "sessionID", so it cannot end
    // the search too early. When a run plays several scenarios, the first one's script is
    // returned.
    bool inScript = false;
    for (const auto& call : host.calls) {
        if (call == "sessionID") {
            inScript = true;
            continue;
        }
        if (inScript && call == "reset") break;
        if (inScript) calls.push_back(call);
    }
    return calls;
}

TEST_F(OverlayAutomationFixture, EachScenarioPlaysItsScriptInOrder) {
    // A 240 by 40 rect centred on the 1920 by 1080 main screen: (1920 - 240) / 2 = 840 and (1080 -
    // 40) / 2 = 520.
    const std::string anchor = "840,520";
    // Each of the four snapshots is synced and then applied as a partial transcript, and the last
    // partial alone is stable. The other scripts that play a live transcript are built from this
    // list.
    const std::vector<std::string> live{"showOverlay none", "refresh", "sync 1", "partial unstable", "sync 2",
                                        "partial unstable", "sync 3", "partial unstable", "sync 4", "partial stable"};
    const auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        Scenario scenario;
        std::vector<std::string> calls;
    };
    // The selected-text question plays the live script too but opens its overlay at the anchor, so
    // the list's first call is replaced and the rest is reused from begin() + 1.
    const Case cases[] = {
        {Scenario::liveTranscript, live},
        {Scenario::fullCycle,
         concat(live, {"loading Refining none", "refresh", "result 这是自动验收结果态，用来检查长文本滚动、复制和链接点击。 " + anchor,
                       "refresh", "status 自动验收完成 " + anchor})},
        {Scenario::miniCapture,
         {"showMini none", "refresh", "waveform 0.18 mini", "waveform 0.62 mini", "loading Typing none"}},
        {Scenario::cursorFollow,
         {"showMouseFollowing", "refresh", "waveform 0.24 mouse", "waveform 0.71 mouse", "loading Answering none"}},
        {Scenario::selectedTextQuestion,
         concat({"showOverlay " + anchor},
                concat(std::vector<std::string>(live.begin() + 1, live.end()),
                       {"loading Processing " + anchor, "refresh", "result 自动验收划词提问结果 " + anchor, "refresh"}))},
        {Scenario::mouseContextQuestion,
         {"showOverlay " + anchor, "refresh", "level 0.22", "level 0.68", "loading Answering " + anchor, "refresh",
          "result 自动验收鼠标 OCR 问答结果 " + anchor, "refresh"}},
        {Scenario::quickShortcut,
         {"loading Processing " + anchor, "refresh", "updateLoading Typing", "result 自动验收快捷指令结果 " + anchor,
          "refresh"}},
        {Scenario::loadingStatus,
         {"loading Processing " + anchor, "updateLoading Answering", "status 自动验收完成 " + anchor,
          "retry Transcription failed Retry"}},
        {Scenario::contextualResult, {"result 自动验收结果态第一段。 " + anchor, "refresh"}},
    };
    for (const auto& c : cases) {
        // A new host starts with empty lists, while the queue is shared and its virtual time runs
        // on from the previous case.
        host = std::make_shared<RecordingHost>(queue);
        auto runner = makeRunner();
        play(*runner, planOf({c.scenario}));
        EXPECT_EQ(scriptCalls(*host), c.calls) << rawValue(c.scenario);
        // The six calls before "sessionID". The screen is set twice, once before the session and
        // panel are reset and once after, and both are expected.
        const std::vector<std::string> preparation(host->calls.begin(), host->calls.begin() + 6);
        EXPECT_EQ(preparation, (std::vector<std::string>{"screen 1", "resetSession", "reset", "language english",
                                                          "screen 1", "mode automation_" + std::string(rawValue(c.scenario))}))
            << rawValue(c.scenario);
        const std::vector<std::string> closing(host->calls.end() - 3, host->calls.end());
        EXPECT_EQ(closing, (std::vector<std::string>{"reset", "refresh", "screen none"})) << rawValue(c.scenario);
    }
}

TEST_F(OverlayAutomationFixture, PausesAreMultiplesOfTheStepOnVirtualTime) {
    auto runner = makeRunner();
    // Two scenarios are needed here, because the settle time is measured from the first one's
    // closing refresh to the second one's "resetSession".
    play(*runner, planOf({Scenario::quickShortcut, Scenario::contextualResult}, 0.18));
    // quick shortcut: pause 1.0 between loading and the message update, 1.1 before the result.
    EXPECT_NEAR(host->timeOf("updateLoading Typing") - host->timeOf("refresh", 0), 0.18, 1e-6);
    // 1.1 × 0.18 = 0.198, which is no multiple of the 0.01 s that play advances by. The tight
    // tolerance therefore holds only if a task sees its own due time and not the end of the step.
    EXPECT_NEAR(host->timeOf("result 自动验收快捷指令结果 840,520") - host->timeOf("updateLoading Typing"), 0.198, 1e-6);
    // Settle time after a scenario: max(0.18 × 1.5, 0.24) = 0.27 after the closing refresh.
    EXPECT_NEAR(host->timeOf("refresh", 2) - host->timeOf("refresh", 1), 0.27, 1e-6) << "pause 1.5 of the script";
    EXPECT_NEAR(host->timeOf("resetSession", 1) - host->timeOf("refresh", 2), 0.27, 1e-6) << "the settle time";

    // A small step: every pause is at least 0.05 s and the settle time 0.24 s.
    host = std::make_shared<RecordingHost>(queue);
    auto small = makeRunner();
    // The settle time takes its floor, since 0.05 × 1.5 = 0.075 is below 0.24. The expected total
    // is a script pause of 0.09, the settle time and a further 0.24 before quitting, 0.57 s in
    // all.
    play(*small, OverlayAutomationPlan{.scenarios = {Scenario::contextualResult}, .autoQuit = true, .stepSeconds = 0.05});
    EXPECT_NEAR(host->timeOf("quit") - host->timeOf("refresh", 0), 0.09 + 0.24 + 0.24, 1e-6);
    const std::vector<std::string> ending(host->calls.end() - 2, host->calls.end());
    EXPECT_EQ(ending, (std::vector<std::string>{"flush", "quit"})) << "logs and frames are flushed before quitting";
}

// Depends on the recording host clearing its flag after the status delay. If the overlay stayed
// visible, the wait would run to its time limit and the retry row would come too late for the
// tolerance.
TEST_F(OverlayAutomationFixture, StatusWaitsEndWhenTheOverlayHides) {
    auto runner = makeRunner();
    play(*runner, planOf({Scenario::loadingStatus}, 0.18));
    // The status hides itself after 0.8 s; the wait's minimum delay is max(0.198, 0.8) = 0.8, so the retry row
    // comes right after it rather than at the 2.3 s time limit.
    EXPECT_NEAR(host->timeOf("retry Transcription failed Retry") - host->timeOf("status 自动验收完成 840,520"), 0.8, 0.051);
}

TEST_F(OverlayAutomationFixture, RepetitionsSessionIdentifiersAndScreens) {
    auto runner = makeRunner();
    // Two scenarios repeated twice give four sessions. The whole list is played before it starts
    // again, and the number in each identifier is the repetition, counted from 0.
    auto plan = planOf({Scenario::miniCapture, Scenario::contextualResult});
    plan.repeatCount = 2;
    plan.screenIndex = 1;
    play(*runner, plan);
    const std::vector<std::string> prefixes{"overlay-automation-mini-capture-0-", "overlay-automation-contextual-result-0-",
                                            "overlay-automation-mini-capture-1-", "overlay-automation-contextual-result-1-"};
    ASSERT_EQ(host->sessionIDs.size(), prefixes.size());
    std::set<std::string> uuids;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        // value_or returns a temporary, which the const reference keeps alive until the end of the
        // loop body.
        const auto& id = host->sessionIDs[i].value_or("");
        EXPECT_TRUE(id.starts_with(prefixes[i])) << id;
        // A UUID in text form has 36 characters: 32 hexadecimal digits and four hyphens.
        EXPECT_EQ(id.size(), prefixes[i].size() + 36) << id;
        uuids.insert(id.substr(id.size() - 36));
    }
    EXPECT_EQ(uuids.size(), 4u);
    // Screen index 1 pins the second screen while playing; nothing afterwards.
    EXPECT_EQ(host->screenIDs.front(), std::optional<std::string>("2"));
    EXPECT_EQ(host->screenIDs.back(), std::nullopt);
    EXPECT_FALSE(runner->overlayAutomationPreferredScreenIndex().has_value());
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "quit"), 0) << "no auto-quit: the application goes on";
}

TEST_F(OverlayAutomationFixture, ScreenChoiceAndAnchor) {
    auto runner = makeRunner();
    EXPECT_EQ(runner->automationPreferredScreenID(), std::optional<std::string>("1"));
    EXPECT_EQ(rectText(runner->automationAnchorRect()), "840,520");
    auto plan = planOf({Scenario::contextualResult});
    plan.screenIndex = 5; // beyond the two screens: the main one
    play(*runner, plan);
    EXPECT_EQ(host->screenIDs.front(), std::optional<std::string>("1"));

    // Without a screen there is no id to prefer, but the anchor must still be usable: it falls
    // back to a 240 by 40 rect at 600,430, whose centre is 720,450.
    display.setScreens({});
    EXPECT_EQ(runner->automationPreferredScreenID(), std::nullopt);
    const auto anchor = runner->automationAnchorRect();
    EXPECT_EQ(rectText(anchor), "600,430");
    EXPECT_EQ(anchor.width, 240);
    EXPECT_EQ(anchor.height, 40);
}

TEST_F(OverlayAutomationFixture, SimulatedRecogniserRecords) {
    struct Case {
        const char* name;
        bool plaintext;
    };
    for (const auto& c : {Case{"plaintext off", false}, Case{"plaintext on", true}}) {
        // The log file is shared by both cases, so the first case's rows would otherwise be
        // counted in the second.
        std::filesystem::remove(log.fileURL());
        host = std::make_shared<RecordingHost>(queue);
        auto runner = makeRunner();
        // Set after the runner is made, so the setting must be looked up during play; a value
        // copied at construction would still be the previous case's.
        VoiceQualityPrivacySettings::setEnabled(c.plaintext, VoiceQualityPrivacySetting::plaintextDiagnostics, defaults);
        play(*runner, planOf({Scenario::liveTranscript}));
        const auto rows = records();
        std::vector<std::string> events;
        std::vector<std::int64_t> revisions;
        for (const auto& row : rows) {
            events.push_back(row.value("event", ""));
            // The "started" row carries no revision, and the default of -1 makes that visible in
            // the expected list.
            revisions.push_back(row.value("transcriptRevision", std::int64_t{-1}));
            EXPECT_EQ(row.value("sessionID", ""), host->sessionIDs.back().value_or("?")) << c.name;
            EXPECT_EQ(row.contains("partialPreview") || row.contains("finalPreview"), c.plaintext && row["event"] != "started")
                << c.name << " " << row.dump();
        }
        // The first snapshot yields two rows, "first_partial" and "result", both with revision 1.
        // The final row repeats revision 4, so four snapshots make seven rows with "started".
        EXPECT_EQ(events, (std::vector<std::string>{"started", "first_partial", "result", "result", "result", "result", "final"}))
            << c.name;
        EXPECT_EQ(revisions, (std::vector<std::int64_t>{-1, 1, 1, 2, 3, 4, 4})) << c.name;
        ASSERT_EQ(rows.size(), 7u);
        EXPECT_EQ(rows[1]["partialCharacters"], 15);
        EXPECT_EQ(rows[3]["partialCharacters"], 15);
        // Two lines of 15 and 18 characters and the line break between them: 15 + 1 + 18 = 34.
        EXPECT_EQ(rows[4]["partialCharacters"], 34);
        // Ten lines with an eight-character prefix: nine of 36 characters, a tenth of 37 for its
        // two-digit number, and nine line breaks, so 324 + 37 + 9 = 370.
        EXPECT_EQ(rows[6]["finalCharacters"], 370);
        EXPECT_GE(rows[6]["latencyMs"].get<std::int64_t>(), rows[2]["latencyMs"].get<std::int64_t>());
        if (c.plaintext) {
            EXPECT_EQ(rows[1]["partialPreview"], "今天先讨论一下新的浮层渲染层。");
            EXPECT_EQ(rows[4]["partialPreview"], "今天先讨论一下新的浮层渲染层。\n重点是实时转写和波形要一起稳定下来。");
            const auto full = OverlayAutomationRunner::automationOverflowTranscript(10, "自动验收实时转写");
            // The count covers the whole text, but the preview is cut after 180 graphemes and
            // marked with three dots.
            EXPECT_EQ(rows[6]["finalPreview"], text::graphemePrefix(full, 180) + "...");
        }
    }
}

TEST_F(OverlayAutomationFixture, NoPlanOrNoApplicationMeansNothingRuns) {
    EXPECT_EQ(OverlayAutomationRunner::startIfNeeded({}, host, {.mainQueue = queue, .display = display, .recogniserLog = log}),
              nullptr);
    queue.runUntilIdle();
    EXPECT_TRUE(host->calls.empty());

    // An empty weak pointer plays the part of an application that has gone away. The run has to
    // end as finished, or whoever polls isFinished would wait for ever.
    std::weak_ptr<OverlayAutomationHost> gone;
    auto runner = std::make_shared<OverlayAutomationRunner>(
        gone, OverlayAutomationRunner::Dependencies{.mainQueue = queue, .display = display, .recogniserLog = log});
    runner->runOverlayAutomation(planOf({Scenario::fullCycle}));
    queue.runUntilIdle();
    EXPECT_TRUE(runner->isFinished());

    const auto started = OverlayAutomationRunner::startIfNeeded(
        {{OverlayAutomationPlan::scenarioVariable, "result"}}, host,
        {.mainQueue = queue, .display = display, .recogniserLog = log, .clock = clock, .userDefaults = defaults});
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(host->calls.empty()) << "the automation starts on the next main-queue turn";
    // Runs what is due without advancing time, so the scenario only begins here, which is enough
    // to show that it started.
    queue.runUntilIdle();
    EXPECT_FALSE(host->calls.empty());
}

TEST(OverlayAutomationTextsTest, OverflowTranscriptLines) {
    // A count of 0 still yields one line, and lines are numbered from 1.
    EXPECT_EQ(OverlayAutomationRunner::automationOverflowTranscript(0, "P"), "P第1行，用来验证大框 overflow 后高度保持稳定。");
    const auto three = text::split(OverlayAutomationRunner::automationOverflowTranscript(3, "P"), "\n");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_TRUE(three[2].starts_with("P第3行"));
    const auto snapshots = OverlayAutomationRunner::automationTranscriptSnapshots();
    ASSERT_EQ(snapshots.size(), 4u);
    for (const auto& snapshot : snapshots) {
        EXPECT_TRUE(snapshot.isStreaming);
        // The ten-line text used for the final record is longer than these five lines, so the
        // overflow case is reached.
        EXPECT_EQ(snapshot.preferredMaxLinesBeforeOverflow, 5);
    }
    EXPECT_EQ(text::graphemeCount(snapshots[2].fullText()), 34u);
}

} // namespace
} // namespace kestrova
