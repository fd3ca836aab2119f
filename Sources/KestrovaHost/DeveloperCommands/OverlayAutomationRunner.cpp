/*
 * Plays scripted overlay scenarios on the application's caption panel and logs matching diagnostic
 * events. A run first queues its whole script as steps, then `pump` takes them in order: a step
 * that returns false is finished, while one that returns true has arranged for its resume callback
 * to post `pump` again. Session ID, start time, anchor and screen index are shared between steps
 * and read when a step is played, not when it is queued. The host is held weakly; once it is gone
 * the remaining steps are dropped and the run ends.
 */
#include "KestrovaHost/DeveloperCommands/OverlayAutomationRunner.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"

namespace kestrova {
namespace {

using Scenario = OverlayAutomationPlan::Scenario;

// One and a half steps, but at least 0.24 s: a step of 0.1 gives 0.24, a step of 0.5 gives 0.75.
double settleSeconds(double step) { return std::max(step * 1.5, 0.24); }

// Sleeps are whole nanoseconds, as a 64-bit count.
double wholeNanoseconds(double seconds) {
    // Written as a negation so that NaN also ends up as 0, along with zero and negative values.
    if (!(seconds > 0)) return 0;
    // Rounds down: 0.0500000009 s is 50,000,000.9 ns and becomes 0.05 s.
    return std::floor(seconds * 1e9) / 1e9;
}

} // namespace

// Returns null when the environment holds no plan. The caller must keep the returned pointer: the
// posted start and the later resumes hold the runner weakly, so dropping it ends the automation.
std::shared_ptr<OverlayAutomationRunner> OverlayAutomationRunner::startIfNeeded(const Environment& environment,
                                                                                std::weak_ptr<OverlayAutomationHost> host,
                                                                                Dependencies dependencies) {
    const auto plan = OverlayAutomationPlan::fromEnvironment(environment);
    if (!plan) return nullptr;
    auto runner = std::make_shared<OverlayAutomationRunner>(std::move(host), std::move(dependencies));
    std::weak_ptr<OverlayAutomationRunner> weak = runner;
    // Posted rather than called, so the first step runs from the main queue and not inside this
    // function.
    runner->dependencies_.mainQueue.post([weak, plan = *plan] {
        if (auto strong = weak.lock()) strong->runOverlayAutomation(plan);
    });
    return runner;
}

OverlayAutomationRunner::OverlayAutomationRunner(std::weak_ptr<OverlayAutomationHost> host, Dependencies dependencies)
    : host_(std::move(host)), dependencies_(std::move(dependencies)) {}

// Queues the complete script and starts it. A call made after a run has started returns at once,
// and its `onFinished` is not called.
void OverlayAutomationRunner::runOverlayAutomation(const OverlayAutomationPlan& plan, std::function<void()> onFinished) {
    if (running_) return;
    running_ = true;
    onFinished_ = std::move(onFinished);
    steps_.clear();
    // Steps may capture `this` because they are stored in the runner itself and run only from
    // `pump`.
    steps_.push_back([this, index = plan.screenIndex](const Resume&) {
        preferredScreenIndex_ = index;
        return false;
    });
    // Comes after the index is stored, since the screen ID is worked out from that index when this
    // step is played.
    call([this](VoiceCaptionPanelControlling& panel) { panel.setPreferredScreenID(automationPreferredScreenID()); });
    // Plays the whole scenario list once per iteration: two scenarios repeated twice run as A, B,
    // A, B. A count of zero or less plays none.
    for (std::int64_t iteration = 0; iteration < plan.repeatCount; ++iteration) {
        for (const auto scenario : plan.scenarios) runOverlayAutomationScenario(scenario, iteration, plan.stepSeconds);
    }
    // The index stays set until the last scenario is over, because each scenario looks up its
    // screen again.
    steps_.push_back([this](const Resume&) {
        preferredScreenIndex_.reset();
        return false;
    });
    call([](VoiceCaptionPanelControlling& panel) { panel.setPreferredScreenID(std::nullopt); });
    if (plan.autoQuit) {
        sleep(settleSeconds(plan.stepSeconds));
        callHost([this](OverlayAutomationHost& host) {
            // Must come before `quit`, which may end the process before another step is played.
            if (dependencies_.flushBeforeQuit) dependencies_.flushBeforeQuit();
            host.quit();
        });
    }
    if (host_.expired()) steps_.clear(); // the application is gone: nothing to play
    // Also needed when the list was just emptied: `pump` is what reports the end of the run.
    pump();
}

// A resume must be called once per waiting step; a second call would play the next step while
// another still waits. The queue is held by plain pointer and must outlive the callbacks, whereas
// a runner that is gone is simply skipped.
OverlayAutomationRunner::Resume OverlayAutomationRunner::resumer() {
    std::weak_ptr<OverlayAutomationRunner> weak = weak_from_this();
    MainQueue* queue = &dependencies_.mainQueue;
    // Completions may arrive on other threads (the log's executor): always continue on the main queue.
    return [weak, queue] {
        queue->post([weak] {
            if (auto strong = weak.lock()) strong->pump();
        });
    };
}

// Plays steps in a loop until one has to wait. Steps that finish at once therefore do not nest
// calls, however long the script is.
void OverlayAutomationRunner::pump() {
    while (!steps_.empty()) {
        // Taken out of the queue before it is run, so a step that clears `steps_` does not destroy
        // itself while running.
        auto step = std::move(steps_.front());
        steps_.pop_front();
        if (step(resumer())) return;
    }
    // Lets the end be reported once, even if a late resume pumps an empty queue again.
    if (finished_) return;
    finished_ = true;
    // Moved out first, so the runner no longer holds the callback while it runs; an empty callback
    // is skipped.
    if (auto done = std::move(onFinished_)) done();
}

// The panel is fetched from the host when the step is played, so no reference to it is kept
// between steps.
void OverlayAutomationRunner::call(std::function<void(VoiceCaptionPanelControlling&)> action) {
    callHost([action = std::move(action)](OverlayAutomationHost& host) { action(host.captionPanel()); });
}

// Queues an action that gets the live host. The strong reference taken here keeps the host alive
// for the length of the action.
void OverlayAutomationRunner::callHost(std::function<void(OverlayAutomationHost&)> action) {
    steps_.push_back([this, action = std::move(action)](const Resume&) {
        auto host = host_.lock();
        if (!host) {
            steps_.clear(); // the application went away mid-run
            return false;
        }
        action(*host);
        return false;
    });
}

// Queues a pause: the delayed post calls the resume, which posts `pump`, and returning true stops
// the loop until then.
void OverlayAutomationRunner::sleep(double seconds) {
    steps_.push_back([this, seconds](const Resume& resume) {
        dependencies_.mainQueue.postAfter(wholeNanoseconds(seconds), resume);
        return true;
    });
}

// A step of 0.2 with multiplier 1.4 waits 0.28 s; a step of 0.02 with multiplier 1.0 is raised to
// 0.05 s.
void OverlayAutomationRunner::automationPause(double step, double multiplier) { sleep(std::max(step * multiplier, 0.05)); }

// Waits the minimum delay, then looks every 0.05 s until the panel is hidden, the host is gone or
// the timeout has passed. A timeout is not an error: the script carries on.
void OverlayAutomationRunner::automationWaitUntilOverlayHidden(double minimumDelay, double timeout) {
    sleep(std::max(minimumDelay, 0.05));
    steps_.push_back([this, timeout](const Resume& resume) {
        // Worked out when the step is played, so the timeout starts after the minimum delay: 0.6
        // and 2.1 allow about 2.7 s in all.
        const double deadline = dependencies_.mainQueue.uptime() + std::max(timeout, 0.1);
        auto poll = std::make_shared<std::function<void()>>();
        std::weak_ptr<OverlayAutomationRunner> weak = weak_from_this();
        *poll = [weak, poll, deadline, resume] {
            auto strong = weak.lock();
            if (!strong) return;
            auto host = strong->host_.lock();
            if (host && host->captionPanel().isVisible() && strong->dependencies_.mainQueue.uptime() < deadline) {
                strong->dependencies_.mainQueue.postAfter(0.05, [poll] { (*poll)(); });
                return;
            }
            const auto next = resume; // this lambda is destroyed by the next line
            *poll = nullptr;          // breaks the poll's reference to itself
            next();
        };
        (*poll)();
        return true;
    });
}

// Takes a builder, not a record, so the timestamp, session ID and latency belong to the moment of
// playing. The script goes on only after the log calls the resume, which keeps events in step with
// the panel.
void OverlayAutomationRunner::appendEvent(std::function<TencentCloudASRDiagnosticEvent()> build) {
    steps_.push_back([this, build = std::move(build)](const Resume& resume) {
        dependencies_.recogniserLog.log(build(), resume);
        return true;
    });
}

TencentCloudASRDiagnosticEvent OverlayAutomationRunner::event(const std::string& name) const {
    TencentCloudASRDiagnosticEvent record;
    const auto now = dependencies_.clock.now();
    record.timestamp = TencentCloudASRDiagnosticEvent::timestampText(now);
    record.sessionID = sessionID_;
    record.event = name;
    return record;
}

// Asked again for every record that carries text, rather than once per run.
bool OverlayAutomationRunner::plaintextDiagnosticsAllowed() const {
    return VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                  dependencies_.userDefaults, dependencies_.environment);
}

// Looks up the host's language at the time of the call, so call it from a playing step; without a
// host no language is passed.
std::string OverlayAutomationRunner::interfaceText(VoiceInterfaceStringKey key) const {
    auto host = host_.lock();
    return VoiceInterfaceStrings::text(key, host ? std::optional(host->interfaceLanguage()) : std::nullopt);
}

std::string OverlayAutomationRunner::diagnosticInteractionMode(Scenario scenario) {
    return "automation_" + std::string(rawValue(scenario));
}

// Queues one scenario: clean state, new session, script, clean state again. The language, screen
// and session settings follow `panel.reset()`, so they hold whatever that call clears.
void OverlayAutomationRunner::runOverlayAutomationScenario(Scenario scenario, std::int64_t iteration, double step) {
    callHost([](OverlayAutomationHost& host) { host.resetCurrentSessionState(); });
    call([](VoiceCaptionPanelControlling& panel) { panel.reset(); });
    callHost([](OverlayAutomationHost& host) { host.captionPanel().setSessionOutputLanguage(host.selectedOutputLanguage()); });
    call([this](VoiceCaptionPanelControlling& panel) { panel.setPreferredScreenID(automationPreferredScreenID()); });
    call([this, scenario, iteration](VoiceCaptionPanelControlling& panel) {
        // Made when the step is played; the UUID keeps IDs distinct even when the same scenario
        // and iteration are run again.
        sessionID_ = "overlay-automation-" + std::string(rawValue(scenario)) + "-" + std::to_string(iteration) + "-" +
                     crypto::makeUUID();
        panel.setDiagnosticInteractionMode(diagnosticInteractionMode(scenario));
        panel.setDiagnosticSessionID(sessionID_);
        // The zero point for the `latencyMs` of this scenario's events.
        startedAt_ = dependencies_.clock.now();
    });
    appendScript(scenario, step);
    call([](VoiceCaptionPanelControlling& panel) { panel.reset(); });
    callHost([](OverlayAutomationHost& host) { host.refreshMenuState(); });
    sleep(settleSeconds(step));
}

// Queues a dictation with four snapshots. It logs "started", "first_partial", four times "result"
// and "final", seven events in all, and pauses five times, so a step of 0.5 takes at least 2.5 s.
// The overlay is left showing for the caller's next steps.
void OverlayAutomationRunner::runAutomationLiveTranscript(double step, bool anchored) {
    call([this, anchored](VoiceCaptionPanelControlling& panel) {
        panel.showOverlay(anchored ? std::optional(anchor_) : std::nullopt);
    });
    callHost([](OverlayAutomationHost& host) { host.refreshMenuState(); });
    appendEvent([this] { return event("started"); });
    automationPause(step, 1.0);
    const auto snapshots = automationTranscriptSnapshots();
    // Copied into the queued steps, which run after this function has returned, so it captures
    // only `this`.
    const auto withText = [this](const std::string& name, const RealtimeTranscriptSnapshot& snapshot) {
        auto record = event(name);
        const auto text = snapshot.fullText();
        record.transcriptRevision = snapshot.revision;
        record.latencyMs = KestrovaEvalCommand::milliseconds(startedAt_, dependencies_.clock);
        record.partialCharacters = static_cast<std::int64_t>(text::graphemeCount(text));
        record.partialPreview = text;
        // Applied last, when the preview is already filled in, so that the rule covers the text.
        record.applyPlaintextRule(plaintextDiagnosticsAllowed());
        return record;
    };
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& snapshot = snapshots[i];
        // Logged before the panel gets the text, whereas each "result" is logged after the panel
        // was updated.
        if (i == 0) appendEvent([withText, snapshot] { return withText("first_partial", snapshot); });
        call([snapshot](VoiceCaptionPanelControlling& panel) {
            panel.syncRealtimeTranscript(snapshot);
            // The flag is true when nothing unstable is left, which among these snapshots holds
            // for the fourth alone.
            panel.apply(VoiceRealtimeEvent::partialTranscript(snapshot.fullText(), snapshot.unstableText.empty()));
        });
        appendEvent([withText, snapshot] { return withText("result", snapshot); });
        automationPause(step, 1.0);
    }
    // Needs a non-empty list, which the fixed set of four snapshots guarantees.
    const auto last = snapshots.back();
    appendEvent([this, last] {
        auto record = event("final");
        record.transcriptRevision = last.revision;
        record.latencyMs = KestrovaEvalCommand::milliseconds(startedAt_, dependencies_.clock);
        record.finalCharacters = static_cast<std::int64_t>(text::graphemeCount(last.fullText()));
        record.finalPreview = last.fullText();
        record.applyPlaintextRule(plaintextDiagnosticsAllowed());
        return record;
    });
}

// Queues the scenario's own steps; the helpers below only append and touch no panel themselves.
// Their inner lambdas capture by value, because they are played after this function has returned.
void OverlayAutomationRunner::appendScript(Scenario scenario, double step) {
    // Must be queued before any step that reads `anchor_`; each scenario below that uses the
    // anchor begins with it.
    const auto takeAnchor = [this] {
        steps_.push_back([this](const Resume&) {
            anchor_ = automationAnchorRect();
            return false;
        });
    };
    const auto refresh = [this] { callHost([](OverlayAutomationHost& host) { host.refreshMenuState(); }); };
    const auto loading = [this](VoiceInterfaceStringKey key, bool anchored) {
        call([this, key, anchored](VoiceCaptionPanelControlling& panel) {
            // Text and anchor are read while playing, so the message follows the interface
            // language of that moment.
            panel.showLoading(interfaceText(key), anchored ? std::optional(anchor_) : std::nullopt);
        });
    };
    const auto updateLoading = [this](VoiceInterfaceStringKey key) {
        call([this, key](VoiceCaptionPanelControlling& panel) { panel.updateLoadingMessage(interfaceText(key)); });
    };
    const auto result = [this](const std::string& name) {
        call([this, name](VoiceCaptionPanelControlling& panel) {
            panel.showContextualResult(automationResultText(name), anchor_);
        });
    };
    const auto waveform = [this](double level, bool followsMouse, bool mini) {
        call([level, followsMouse, mini](VoiceCaptionPanelControlling& panel) {
            panel.applyWaveformOnly(VoiceRealtimeEvent::audioLevelUpdated(level), followsMouse, mini);
        });
    };
    const auto level = [this](double value) {
        call([value](VoiceCaptionPanelControlling& panel) { panel.apply(VoiceRealtimeEvent::audioLevelUpdated(value)); });
    };
    using Key = VoiceInterfaceStringKey;

    switch (scenario) {
    case Scenario::fullCycle:
        takeAnchor();
        runAutomationLiveTranscript(step, false);
        loading(Key::statusAiRefining, false);
        refresh();
        automationPause(step, 1.4);
        result("full-cycle");
        refresh();
        automationPause(step, 1.6);
        call([this](VoiceCaptionPanelControlling& panel) { panel.showStatus(completionStatusText, false, 0.6, anchor_); });
        // The minimum delay is never below the 0.6 given to `showStatus`; a step of 1.0 raises it
        // to 1.2.
        automationWaitUntilOverlayHidden(std::max(step * 1.2, 0.6), 2.1);
        break;
    case Scenario::liveTranscript:
        runAutomationLiveTranscript(step, false);
        break;
    // Feeds two audio levels and no transcript, then moves to loading without an anchor.
    case Scenario::miniCapture:
        call([](VoiceCaptionPanelControlling& panel) { panel.showMiniOverlay(std::nullopt); });
        refresh();
        automationPause(step, 1.0);
        waveform(0.18, false, true);
        automationPause(step, 1.0);
        waveform(0.62, false, true);
        automationPause(step, 1.0);
        loading(Key::statusAiInputting, false);
        automationPause(step, 1.2);
        break;
    case Scenario::cursorFollow:
        call([](VoiceCaptionPanelControlling& panel) { panel.showMouseFollowingOverlay(); });
        refresh();
        automationPause(step, 1.0);
        waveform(0.24, true, false);
        automationPause(step, 1.0);
        waveform(0.71, true, false);
        automationPause(step, 1.0);
        loading(Key::statusAiAnswering, false);
        automationPause(step, 1.2);
        break;
    // Follows the full cycle's path with overlay and loading tied to the anchor, and ends on the
    // result without a closing status.
    case Scenario::selectedTextQuestion:
        takeAnchor();
        runAutomationLiveTranscript(step, true);
        loading(Key::statusAiProcessing, true);
        refresh();
        automationPause(step, 1.2);
        result("selected-text");
        refresh();
        automationPause(step, 1.6);
        break;
    case Scenario::mouseContextQuestion:
        takeAnchor();
        call([this](VoiceCaptionPanelControlling& panel) { panel.showOverlay(anchor_); });
        refresh();
        automationPause(step, 1.0);
        // Goes through the panel's ordinary `apply`, unlike the mini and mouse-following
        // scenarios, which use `applyWaveformOnly`.
        level(0.22);
        automationPause(step, 1.0);
        level(0.68);
        automationPause(step, 1.0);
        loading(Key::statusAiAnswering, true);
        refresh();
        automationPause(step, 1.2);
        result("mouse-question");
        refresh();
        automationPause(step, 1.6);
        break;
    // Has no capture phase: it starts at loading and changes the message of the panel already
    // shown.
    case Scenario::quickShortcut:
        takeAnchor();
        loading(Key::statusAiProcessing, true);
        refresh();
        automationPause(step, 1.0);
        updateLoading(Key::statusAiInputting);
        automationPause(step, 1.1);
        result("quick-command");
        refresh();
        automationPause(step, 1.5);
        break;
    case Scenario::loadingStatus:
        takeAnchor();
        loading(Key::statusAiProcessing, true);
        automationPause(step, 1.0);
        updateLoading(Key::statusAiAnswering);
        automationPause(step, 1.0);
        call([this](VoiceCaptionPanelControlling& panel) { panel.showStatus(completionStatusText, false, 0.8, anchor_); });
        automationWaitUntilOverlayHidden(std::max(step * 1.1, 0.8), 2.3);
        call([this](VoiceCaptionPanelControlling& panel) {
            panel.showRetryStatus(interfaceText(Key::statusTranscriptionFailed), interfaceText(Key::statusRetry), 0.8,
                                  [] {});
        });
        automationWaitUntilOverlayHidden(std::max(step * 1.1, 0.8), 2.3);
        break;
    case Scenario::contextualResult:
        takeAnchor();
        result("contextual");
        refresh();
        automationPause(step, 1.8);
        break;
    }
}

// Falls back to the first screen when the index is unset, negative or too large: index 2 with two
// screens gives the first. Empty only when there are no screens.
std::optional<ScreenInfo> OverlayAutomationRunner::automationPreferredScreen() const {
    const auto screens = dependencies_.display.screens();
    if (screens.empty()) return std::nullopt;
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (preferredScreenIndex_ && *preferredScreenIndex_ >= 0 &&
        static_cast<std::size_t>(*preferredScreenIndex_) < screens.size()) {
        return screens[static_cast<std::size_t>(*preferredScreenIndex_)];
    }
    // The first screen of the list is the main screen here.
    return screens.front();
}

// The display number as decimal text, or none when there is no screen or the screen has no number.
std::optional<std::string> OverlayAutomationRunner::automationPreferredScreenID() const {
    const auto screen = automationPreferredScreen();
    if (!screen || !screen->displayNumber) return std::nullopt;
    return std::to_string(*screen->displayNumber);
}

ScreenRect OverlayAutomationRunner::automationAnchorRect() const {
    const auto screen = automationPreferredScreen();
    const ScreenRect frame = screen ? screen->visibleFrame : ScreenRect{0, 0, 1440, 900};
    return {frame.midX() - 120, frame.midY() - 20, 240, 40};
}

// Numbers its lines from 1 and joins them with line breaks; a count below 1 still yields one line.
std::string OverlayAutomationRunner::automationOverflowTranscript(std::int64_t lineCount, const std::string& prefix) {
    const std::int64_t count = std::max<std::int64_t>(lineCount, 1);
    std::vector<std::string> lines;
    for (std::int64_t i = 1; i <= count; ++i) {
        lines.push_back(prefix + "第" + std::to_string(i) + "行，用来验证大框 overflow 后高度保持稳定。");
    }
    return text::join(lines, "\n");
}

// Revisions rise from 1 to 4. The first three move text from unstable to committed and add a
// second line; the fourth replaces it with ten committed lines, twice the five allowed before
// overflow.
std::vector<RealtimeTranscriptSnapshot> OverlayAutomationRunner::automationTranscriptSnapshots() {
    const auto snapshot = [](std::string committed, std::string unstable, std::int64_t revision) {
        RealtimeTranscriptSnapshot value;
        value.committedText = std::move(committed);
        value.unstableText = std::move(unstable);
        value.revision = revision;
        value.isStreaming = true;
        value.displayMode = RealtimeTranscriptSnapshot::DisplayMode::liveTranscript;
        value.preferredMaxLinesBeforeOverflow = 5;
        return value;
    };
    return {
        snapshot("", "今天先讨论一下新的浮层渲染层。", 1),
        snapshot("今天先讨论一下", "新的浮层渲染层。", 2),
        snapshot("今天先讨论一下新的浮层渲染层。\n", "重点是实时转写和波形要一起稳定下来。", 3),
        snapshot(automationOverflowTranscript(10, "自动验收实时转写"), "", 4),
    };
}

// Names are matched literally, and any other name gets the last text; "contextual" relies on that.
std::string OverlayAutomationRunner::automationResultText(const std::string& name) {
    const std::string site = resultLinkOrigin;
    if (name == "full-cycle") {
        return "这是自动验收结果态，用来检查长文本滚动、复制和链接点击。\n" + site +
               "/kestrova-overlay\n\n第二段内容会故意拉长一点，方便验证结果态滚动和最大高度是否稳定。";
    }
    if (name == "selected-text") {
        return "自动验收划词提问结果\n" + site + "/a\n\n用于验证 anchored full capture -> loading -> result 的收口。\n" +
               site + "/b";
    }
    if (name == "mouse-question") {
        return "自动验收鼠标 OCR 问答结果\n" + site +
               "/a\n\n用于验证 anchored capture -> loading -> contextual result 的连续性。\n" + site + "/b";
    }
    if (name == "quick-command") {
        return "自动验收快捷指令结果\n" + site + "/a\n\n这条路径不走实时 transcript，只验证 loading / result。\n" + site + "/b";
    }
    return "自动验收结果态第一段。\n" + site + "/a\n\n自动验收结果态第二段，长度更长一些，方便检查滚动与链接区域。\n" + site + "/b";
}

} // namespace kestrova
