// A launched shell whose dictations write into a text editor on the simulated desktop (virtual time), with a
// recording overlay and the continuous-rewrite log in the test's own folder. A second application stands for
// "somewhere else".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySetting.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "SessionTestSupport.h"
#include "Support/ThreadWatchingAccessibility.h"

namespace kestrova::testing {

// `seconds` (may be negative) after `time`.
inline WallTime after(WallTime time, double seconds) {
    // The offset starts as fractional seconds, which do not convert implicitly to a clock with
    // whole ticks. The cast truncates toward zero, so a part smaller than one tick is lost.
    return time + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// Must differ from `editorPID`, since the desktop looks applications up by process ID.
inline constexpr std::int32_t otherPID = 404;

// The constructor builds the desktop, installs the platform configuration and launches, so a test
// body starts with a running delegate and the caret in the editor. Tests then call `insert` and
// read the outcome from the desktop, `keyDowns`, the panel or `logLines`.
class InsertionSessionTest : public ::testing::Test {
public:
    using Spec = SimulatedDesktop::ElementSpec;
    using Mode = VoiceContinuousRewriteInsertionMode;

    // With `accessibilityWaits` the delegate takes the desktop's accessibility for the real desktop's, whose calls
    // may wait on an application: it makes them on its accessibility queue. `watching` counts them by thread.
    explicit InsertionSessionTest(bool accessibilityWaits = false) {
        desktop.addApplication({RunningApplication{editorPID, "com.example.TextEditor", "Text Editor", std::nullopt}});
        Spec window = group("AXWindow", AXRect{{0, 0}, {800, 600}});
        window.title = "Notes.txt";
        editorWindow = desktop.addWindow(editorPID, window);
        editorField = desktop.addElement(editorWindow, field(AXRect{{20, 40}, {760, 400}}, "Hello world"));
        // Lies below the first field, which ends at y = 440, so the two frames do not overlap.
        secondField = desktop.addElement(editorWindow, field(AXRect{{20, 460}, {760, 100}}, "Second"));
        // A second window of the same application with the same frame but another title. It is
        // never focused here, so a test can move the focus between windows without changing the
        // process.
        Spec otherWindow = group("AXWindow", AXRect{{0, 0}, {800, 600}});
        otherWindow.title = "Todo.txt";
        secondWindow = desktop.addWindow(editorPID, otherWindow);
        desktop.setText(editorField, "Hello world"); // the caret at the end
        desktop.setFocusedWindow(editorPID, editorWindow);
        desktop.setFocusedElement(editorPID, editorField);

        desktop.addApplication({RunningApplication{otherPID, "com.example.other", "Other", std::nullopt}});
        auto elsewhere = desktop.addWindow(otherPID, group("AXWindow", AXRect{{0, 0}, {400, 300}}));
        desktop.setFocusedElement(otherPID, desktop.addElement(elsewhere, field(AXRect{{0, 0}, {400, 30}}, "x")));
        // The other application has a focused element of its own but stays in the background until
        // a test brings it to the front.
        desktop.setFrontmostApplication(editorPID);

        // Has to be assigned before `launch()`, since it supplies the platform the delegate is
        // built with.
        shell.configure = [this, accessibilityWaits](AppDelegate::Platform& platform) {
            platform.overlayPanel = panel;
            platform.insertionDesktop.emplace(desktop.interfaces());
            if (accessibilityWaits) {
                // Replaces the interfaces emplaced just above with ones whose accessibility goes
                // through `watching`. Without the flag the delegate gets the desktop's own
                // interfaces.
                platform.insertionDesktop.emplace(withWaitingAccessibility(desktop.interfaces(), watching));
            }
            // A raw pointer: the fixture keeps ownership, so the logger has to outlive the
            // delegate.
            platform.continuousRewriteLogger = logger.get();
            platform.urlOpener = urlOpener;
        };
        shell.launch();
        // Taken after the launch, so key times do not include the virtual time the launch used.
        start = shell.mainQueue.uptime();
    }

    ~InsertionSessionTest() override {
        // The delegate goes first, while the logger, panel and desktop it was given still exist.
        // The pump then runs what is still queued, and the logger finishes its writing before the
        // members are destroyed.
        shell.delegate.reset();
        shell.pump();
        logger->waitUntilIdle();
    }

    static Spec group(std::string role, AXRect frame) {
        Spec spec;
        spec.role = std::move(role);
        spec.frame = frame;
        return spec;
    }
    // Text and selection are both settable, so an insertion may write through accessibility. A
    // test for a read-only target needs a spec with these flags cleared.
    static Spec field(AXRect frame, std::string text) {
        Spec spec;
        spec.role = "AXTextArea";
        spec.frame = frame;
        spec.hasText = true;
        spec.text = std::move(text);
        spec.valueSettable = true;
        spec.selectionSettable = true;
        return spec;
    }

    AppDelegate& delegate() { return *shell.delegate; }
    VoiceSessionState& state() { return shell.delegate->state(); }
    std::optional<RunningApplication> editor() const { return desktop.application(editorPID); }
    std::optional<RunningApplication> other() const { return desktop.application(otherPID); }

    // Pass `std::nullopt` for a context without a session. The application name and bundle ID
    // match the editor registered in the constructor.
    static VoiceRewriteContext context(std::optional<std::string> sessionID = std::string("session-1")) {
        return VoiceRewriteContext(std::move(sessionID), "Text Editor", "com.example.TextEditor", "Docs.Example.com",
                                   "AXTextArea", "Body", std::nullopt, false, VoicePersonalDictionary{});
    }

    // The dictation flow's call: diagnostics, learning, no preservation of the swap state.
    void insert(const std::string& text, Mode mode = Mode::insertAtCursor,
                const std::string& transcript = "ni hao", std::optional<std::string> sessionID = "session-1") {
        // The target is the editor whichever application is in front, so a test can bring the
        // other one forward first and see how the insertion copes with the change.
        delegate().insertRewrittenText(text, transcript, std::nullopt, context(std::move(sessionID)), editor(), mode,
                                       true, true, false);
    }

    void setPrivacy(VoiceQualityPrivacySetting setting, bool enabled) {
        shell.defaults->set(userDefaultsKey(setting), enabled);
    }

    // Key-downs posted so far as (virtual seconds since the fixture's start, key code).
    std::vector<std::pair<double, KeyCode>> keyDowns() const {
        std::vector<std::pair<double, KeyCode>> downs;
        for (const auto& key : desktop.postedKeys()) {
            // Key-ups are dropped, so a full key press counts once. A key posted at uptime 12.5
            // with `start` at 12.0 is listed at 0.5.
            if (key.keyDown) downs.emplace_back(key.uptime - start, key.keyCode);
        }
        return downs;
    }

    // The target's facts as the delegate reads them for its trusted-draft checks.
    FocusedTargetFacts targetFacts(std::optional<RunningApplication> application, bool withEmptiness = true) {
        std::optional<FocusedTargetFacts> facts;
        // The lambda captures nothing and takes what it needs as parameters, which the coroutine
        // keeps across its suspensions. `facts` is passed by reference, so this function has to go
        // on pumping until it has been set.
        auto read = [](AppDelegate& self, std::optional<RunningApplication> target, bool emptiness,
                       std::optional<FocusedTargetFacts>& answer) -> Task<void> {
            Task<FocusedTargetFacts> reading = self.focusedTargetFacts(std::move(target), emptiness);
            answer = co_await std::move(reading);
        };
        spawnTask(shell.context, read(delegate(), std::move(application), withEmptiness, facts));
        EXPECT_TRUE(shell.pumpUntil([&] { return facts.has_value(); }));
        // If the wait runs out, the expectation above has already recorded the failure. Returning
        // default facts lets the test carry on without reading an empty optional.
        return facts.value_or(FocusedTargetFacts{});
    }

    // The continuous-rewrite lines written so far, optionally only those of one event.
    std::vector<nlohmann::json> logLines(const std::string& event = "") {
        // The order matters: the pump lets queued work hand its lines to the logger, and the wait
        // then lets the logger write them before the file is opened.
        shell.pump();
        logger->waitUntilIdle();
        std::vector<nlohmann::json> lines;
        std::ifstream stream(shell.folder / "ContinuousRewrite.jsonl");
        for (std::string line; std::getline(stream, line);) {
            // Parsing an empty string would throw, so blank lines are passed over.
            if (line.empty()) continue;
            nlohmann::json object = nlohmann::json::parse(line);
            // A line without an "event" key counts as having an empty event: it is returned when
            // no filter is given and left out otherwise.
            if (event.empty() || object.value("event", "") == event) lines.push_back(std::move(object));
        }
        return lines;
    }

    // Declared first because the desktop takes its main queue and the logger its folder and clock.
    // Members are built in this order and destroyed in reverse, so the shell also outlives both of
    // them.
    ShellFixture shell;
    SimulatedDesktop desktop{shell.mainQueue};
    ThreadWatchingAccessibility watching{desktop.accessibility()};
    std::shared_ptr<RecordingCaptionPanel> panel = std::make_shared<RecordingCaptionPanel>();
    std::shared_ptr<RecordingWorkspaceURLOpener> urlOpener = std::make_shared<RecordingWorkspaceURLOpener>();
    std::unique_ptr<ContinuousRewriteDiagnosticsLogger> logger =
        std::make_unique<ContinuousRewriteDiagnosticsLogger>(shell.folder / "ContinuousRewrite.jsonl", shell.clock);
    SimulatedDesktop::ElementID editorWindow = 0;
    SimulatedDesktop::ElementID editorField = 0;
    SimulatedDesktop::ElementID secondField = 0;
    SimulatedDesktop::ElementID secondWindow = 0;
    double start = 0;
};

} // namespace kestrova::testing
