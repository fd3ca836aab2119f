// What every analytics event, crash-report tag set and shortcut route record says about the session: its
// workflow, rewrite style, output language, interaction mode and product feature. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaHost/Session/RealtimeTranscriptionControlling.h"
#include "KestrovaHost/Session/VoiceSessionState.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class VoiceSessionAnalytics {
public:
    using Properties = std::map<std::string, std::string>;
    using CrashState = std::map<std::string, std::string>;

    struct Dependencies {
        std::shared_ptr<UserDefaults> defaults;
        Environment environment;
        // The installed info dictionary (version, build, identifier).
        nlohmann::json bundleInfo;
        // None: the analytics queue's default file.
        std::optional<std::filesystem::path> analyticsQueueFile;
        const Clock& clock;
        MainQueue& mainQueue;
        const DesktopContext& desktop;
        ShortcutDiagnosticsLogger& shortcutLogger;
        const SystemLocale& locale;
        // The recogniser's state, read when a route record is built.
        std::function<RealtimeTranscriptionState()> transcriptionState;
        // Called after every captured event, whether or not it was kept.
        std::function<void()> scheduleAnalyticsUpload;
    };

    // The optional arguments of a route record, none unless given.
    struct ShortcutRouteDetails {
        std::optional<std::string> triggerKind;
        std::optional<std::string> routeAction;
        std::optional<std::string> interactionMode;
        std::optional<double> selectedTextDetectionDurationMs;
        std::optional<std::string> selectedTextDetectionSource;
        std::optional<bool> selectedTextDetectionFound;
        std::optional<std::int64_t> selectedTextCharacters;
        std::optional<std::int64_t> selectedTextFocusedChainCount;
        std::optional<std::int64_t> selectedTextSearchRootCount;
        std::optional<std::int64_t> selectedTextScannedNodeCount;
        std::optional<bool> selectedTextDidUseRecursiveScan;
        std::optional<bool> selectedTextDidSeeAXSelectionSignal;
        std::optional<bool> selectedTextShouldFallbackToMouseContext;
        std::optional<double> selectedTextClipboardDurationMs;
        std::optional<bool> selectedTextClipboardDidChange;
        std::optional<std::int64_t> selectedTextClipboardTextCharacters;
        std::optional<bool> selectedTextClipboardRestoreSucceeded;
        std::optional<std::string> errorMessage;
    };

    static constexpr std::size_t routeErrorMessageCharacterLimit = 1000;

    VoiceSessionAnalytics(const VoiceSessionState& state, Dependencies dependencies);
    ~VoiceSessionAnalytics();
    VoiceSessionAnalytics(const VoiceSessionAnalytics&) = delete;
    VoiceSessionAnalytics& operator=(const VoiceSessionAnalytics&) = delete;

    // The six base properties, then the event's own (which win), to the analytics queue; then schedules the upload.
    void captureAnalyticsEvent(const std::string& name, const Properties& properties = {},
                               const std::optional<VoiceRewriteContext>& context = std::nullopt,
                               std::optional<VoiceRewriteStyle> rewriteStyle = std::nullopt);
    // Exactly ten tags; touches no state.
    CrashState crashStateSnapshot(const std::optional<VoiceRewriteContext>& context = std::nullopt,
                                  std::optional<VoiceRewriteStyle> rewriteStyle = std::nullopt) const;
    // The product feature of a routed gesture; none unless the route event and action both match.
    static std::optional<std::string> analyticsFeatureName(const std::string& shortcutEvent,
                                                           const std::optional<std::string>& triggerKind,
                                                           const std::optional<std::string>& routeAction);
    std::string currentAnalyticsFeatureName() const;
    // Takes the application now, builds the record in a main-queue task and hands it to the shortcut log; returns
    // at once.
    void logShortcutRoute(const std::string& event, ShortcutRouteDetails details = {});
    // Builds every route record whose task has not run yet and hands it to the shortcut log now, in order (quitting:
    // the main queue stops before those tasks would run).
    void flushPendingShortcutRoutes();

    // The values shared by events and tags.
    std::string appVersion() const;
    std::string appBuild() const;
    std::string workflowIdentifier(const std::optional<VoiceRewriteContext>& context) const;
    std::string outputLanguageValue() const;
    std::string interactionModeValue() const;

private:
    const std::optional<VoiceRewriteContext>& effectiveContext(const std::optional<VoiceRewriteContext>& context) const;
    // Builds the pending route records in order up to and including `last` (all of them for none).
    void runPendingRoutesThrough(const std::function<void()>* last);

    const VoiceSessionState& state_;
    Dependencies dependencies_;
    // Route records logged and not yet built, oldest first.
    std::deque<std::shared_ptr<std::function<void()>>> pendingRoutes_;
    // Route tasks that run after this object is gone do nothing.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace kestrova
