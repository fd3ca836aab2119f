// Plays an overlay automation plan inside the running application: before every scenario the session state is
// cleared and the overlay reset and labelled with a diagnostic session; then the scenario's fixed script of
// overlay calls runs, separated by pauses on the main queue's clock (virtual in tests); live-transcript scripts
// append simulated recogniser records to the recogniser diagnostics log and wait for each. Main queue only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaCore/DeveloperCommands/OverlayAutomationPlan.h"
#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"
#include "KestrovaHost/DeveloperCommands/OverlayAutomationHost.h"
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class OverlayAutomationRunner : public std::enable_shared_from_this<OverlayAutomationRunner> {
public:
    using Scenario = OverlayAutomationPlan::Scenario;

    struct Dependencies {
        MainQueue& mainQueue;
        const DisplayPlatform& display;
        TencentCloudASRDiagnosticsLogger& recogniserLog;
        const Clock& clock = systemClock();
        const UserDefaults& userDefaults = *standardUserDefaults();
        Environment environment = processEnvironment();
        // Runs right before quit(): whatever must reach the disk first (diagnostics logs, frames).
        std::function<void()> flushBeforeQuit;
    };

    // The placeholder site of the result texts' links.
    static constexpr const char* resultLinkOrigin = "https://example.com";
    static constexpr const char* completionStatusText = "自动验收完成";

    // startOverlayAutomationIfNeeded: builds the plan from `environment`; with none, nothing runs and null is
    // returned. Otherwise the automation starts on the next main-queue turn; the returned runner must be kept alive
    // by the caller for as long as it should play (dropping it stops the automation at its next step).
    static std::shared_ptr<OverlayAutomationRunner> startIfNeeded(const Environment& environment,
                                                                   std::weak_ptr<OverlayAutomationHost> host,
                                                                   Dependencies dependencies);

    OverlayAutomationRunner(std::weak_ptr<OverlayAutomationHost> host, Dependencies dependencies);

    // Plays the plan; `onFinished` runs after the last step (after quit() with autoQuit).
    void runOverlayAutomation(const OverlayAutomationPlan& plan, std::function<void()> onFinished = {});
    bool isFinished() const { return finished_; }

    std::optional<std::int64_t> overlayAutomationPreferredScreenIndex() const { return preferredScreenIndex_; }
    std::optional<ScreenInfo> automationPreferredScreen() const;
    std::optional<std::string> automationPreferredScreenID() const;
    ScreenRect automationAnchorRect() const;

    static std::string automationOverflowTranscript(std::int64_t lineCount, const std::string& prefix);
    static std::vector<RealtimeTranscriptSnapshot> automationTranscriptSnapshots();
    // The result text a scenario shows ("full-cycle", "selected-text", "mouse-question", "quick-command",
    // "contextual").
    static std::string automationResultText(const std::string& name);
    static std::string diagnosticInteractionMode(Scenario scenario);

private:
    // A step runs on the main queue; it returns true when it will call `resume` itself later.
    using Resume = std::function<void()>;
    using Step = std::function<bool(const Resume&)>;

    void pump();
    Resume resumer();

    void runOverlayAutomationScenario(Scenario scenario, std::int64_t iteration, double step);
    void appendScript(Scenario scenario, double step);
    void runAutomationLiveTranscript(double step, bool anchored);
    void call(std::function<void(VoiceCaptionPanelControlling&)> action);
    void callHost(std::function<void(OverlayAutomationHost&)> action);
    void automationPause(double step, double multiplier);
    void sleep(double seconds);
    void automationWaitUntilOverlayHidden(double minimumDelay, double timeout);
    void appendEvent(std::function<TencentCloudASRDiagnosticEvent()> build);
    TencentCloudASRDiagnosticEvent event(const std::string& name) const;
    std::string interfaceText(VoiceInterfaceStringKey key) const;
    bool plaintextDiagnosticsAllowed() const;

    std::weak_ptr<OverlayAutomationHost> host_;
    Dependencies dependencies_;
    std::deque<Step> steps_;
    bool running_ = false;
    bool finished_ = false;
    std::function<void()> onFinished_;

    std::optional<std::int64_t> preferredScreenIndex_;
    // Of the scenario being played.
    std::string sessionID_;
    WallTime startedAt_{};
    ScreenRect anchor_{};
};

} // namespace kestrova
