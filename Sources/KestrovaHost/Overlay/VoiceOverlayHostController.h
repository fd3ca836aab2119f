// The hosted overlay: one floating, non-activating panel covering a fixed 420 x 300 stage, whose view tree draws
// from an OverlayStore. It places the stage (screen bottom, next to an anchor, following the pointer), shows and
// hides the scenes, hands result and notice scenes to the user after 0.28 s, applies recogniser events and writes
// the overlay diagnostics. Main thread only; created with create() and kept alive by its owner (timers and
// scheduled work hold it weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"
#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaCore/Overlay/WaveformInputConditioner.h"
#include "KestrovaHost/Overlay/OverlayDiagnosticRecord.h"
#include "KestrovaHost/Overlay/OverlayPanelClicks.h"
#include "KestrovaHost/Overlay/OverlayStore.h"
#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"
#include "KestrovaHost/OverlayScenes/VoiceOverlayRootView.h"
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Display/TextMeasurer.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

// The platform pieces the overlay runs on. mainQueue and display are required; the rest have process defaults.
struct VoiceOverlayHostServices {
    MainQueue* mainQueue = nullptr;
    std::shared_ptr<DisplayPlatform> display;
    std::shared_ptr<const TextMeasurer> textMeasurer;       // default: Pango
    const Clock* clock = nullptr;                           // record timestamps; default: the system clock
    VoiceOverlayDiagnosticsLogger* diagnosticsLogger = nullptr; // default: the shared logger
    std::shared_ptr<WorkspaceURLOpener> urlOpener;          // default: the process opener
    // Writes plain text to the general pasteboard (after clearing it); true on success. None: copying fails.
    std::function<bool(const std::string&)> copyTextToPasteboard;
    // Signposts (event name, public message); none: not emitted.
    std::function<void(const std::string&, const std::string&)> signpost;
};

class VoiceOverlayHostController final : public VoiceCaptionPanelControlling,
                                         public std::enable_shared_from_this<VoiceOverlayHostController> {
public:
    using OverlayScreenDescriptor = kestrova::OverlayScreenDescriptor;
    using OverlayAnchorStrategy = kestrova::OverlayAnchorStrategy;
    using OverlayTranscriptLayout = kestrova::OverlayTranscriptLayout;
    using OverlayScene = kestrova::OverlayScene;
    using OverlayWindowMode = kestrova::OverlayWindowMode;
    using WaveformPresentationStyle = kestrova::WaveformPresentationStyle;

    using ScreenDescriptorsProvider = std::function<std::vector<OverlayScreenDescriptor>()>;
    using MouseLocationProvider = std::function<ScreenPoint()>;
    using OpenResultURL = std::function<void(const std::string&)>;
    using OpenAccessibilitySettings = std::function<void()>;

    static constexpr double handoffDelay = 0.28;
    static constexpr double fadeDuration = 0.16;
    static constexpr double fadeStepInterval = 1.0 / 60.0;
    static constexpr double transcriptResizeInterval = 0.125;
    static constexpr double copyConfirmationDuration = 0.9;
    static constexpr double mouseFollowInterval = 1.0 / 60.0;

    // Empty providers take the defaults: the display's screens and pointer, the URL opener (http, https and
    // mailto only) and the Accessibility privacy pane.
    static std::shared_ptr<VoiceOverlayHostController> create(VoiceOverlayHostServices services,
                                                              ScreenDescriptorsProvider screenDescriptorsProvider = {},
                                                              MouseLocationProvider mouseLocationProvider = {},
                                                              OpenResultURL openResultURL = {},
                                                              OpenAccessibilitySettings openAccessibilitySettings = {},
                                                              std::optional<bool> showsSystemWindows = std::nullopt);
    ~VoiceOverlayHostController() override;

    // False inside a test host (its marker variables set), true otherwise.
    static bool defaultShowsSystemWindows(const Environment& environment = processEnvironment());
    // The display's screens that carry a display number, in the display's order.
    static std::vector<OverlayScreenDescriptor> liveScreenDescriptors(const DisplayPlatform& display);

    // The overlay interface.
    bool isVisible() const override;
    bool isPresentingLoading() const override;
    void setOnContextualResultHidden(std::function<void()> callback) override;
    void setDiagnosticSessionID(const std::optional<std::string>& sessionID) override;
    void setDiagnosticInteractionMode(const std::optional<std::string>& mode) override;
    void setPreferredScreenID(const std::optional<std::string>& screenID) override;
    void syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>& snapshot) override;
    void setSessionOutputLanguage(VoiceOutputLanguage language) override;
    void setWaveformPaletteForNonVoiceInput() override;
    void showOverlay(const std::optional<ScreenRect>& anchorRect) override;
    void showMiniOverlay(const std::optional<ScreenRect>& anchorRect) override;
    void showMouseFollowingOverlay() override;
    void showLoading(const std::string& message, const std::optional<ScreenRect>& anchorRect) override;
    void updateLoadingMessage(const std::string& message) override;
    void showStatus(const std::string& message, bool isError, double autoHideDelay,
                    const std::optional<ScreenRect>& anchorRect) override;
    void showRetryStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                         std::function<void()> onRetry) override;
    void showActionStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                          std::function<void()> onAction) override;
    void apply(const VoiceRealtimeEvent& event) override;
    void applyWaveformOnly(const VoiceRealtimeEvent& event, bool followsMouse, bool mini) override;
    void reset() override;
    void showPreparing(const std::optional<ScreenRect>& anchorRect) override;
    void hideRecordingOverlay() override;
    void showInsertedText(const std::string& text) override;
    void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect) override;
    void showPermissionNotice(const VoicePermissionGuidance& guidance) override;

    // What tests, the automation and the view tree read.
    const std::shared_ptr<OverlayStore>& store() const { return store_; }
    const VoiceOverlayRootView& rootView() const { return *rootView_; }
    VoiceOverlayRootView& rootView() { return *rootView_; }
    // Draws the overlay's frames into its panel (after every change and at 60 Hz while it is visible; a hidden
    // overlay runs no frame timer), at `scale` pixels per point.
    void startDrawingFrames(double scale = 2);
    const std::shared_ptr<DisplayPanel>& panel() const { return panel_; }
    const std::shared_ptr<WaveformAnimationEngine>& waveformAnimationEngine() const { return waveformAnimationEngine_; }
    const OverlayAnchorStrategy& currentAnchorStrategy() const { return currentAnchorStrategy_; }
    const std::optional<ScreenRect>& currentAnchorRect() const { return currentAnchorRect_; }
    const std::optional<ScreenRect>& lastAppliedPanelFrame() const { return lastAppliedPanelFrame_; }
    ScreenSize currentVisualSize() const { return currentVisualSize_; }
    OverlayWindowMode currentWindowMode() const { return currentWindowMode_; }
    const std::optional<std::string>& preferredScreenID() const { return preferredScreenID_; }
    const std::string& overlayDiagnosticSessionID() const { return overlayDiagnosticSessionID_; }
    const std::optional<std::string>& overlayDiagnosticInteractionMode() const {
        return overlayDiagnosticInteractionMode_;
    }
    VoiceWaveformPalette waveformPalette() const { return waveformPalette_; }
    bool showsSystemWindows() const { return showsSystemWindows_; }
    bool isFollowingMouse() const { return mouseFollowTimer_.isValid() && !mouseFollowTimer_.isCancelled(); }
    bool hasOutsideClickMonitor() const { return outsideClickGlobalMonitor_ || outsideClickLocalMonitor_; }

    using DiagnosticCounters = OverlayDiagnosticCounters;
    const DiagnosticCounters& diagnosticCounters() const { return counters_; }

    // Placement (also used by the presentation and event code).
    std::optional<OverlayScreenDescriptor> screenDescriptor(const std::optional<std::string>& id) const;
    std::optional<OverlayScreenDescriptor> screenDescriptor(const ScreenRect& containing) const;
    std::optional<OverlayScreenDescriptor> currentActiveScreenDescriptor() const;
    std::optional<OverlayScreenDescriptor> resolvedPresentationScreen() const;
    ScreenRect frameForOverlay(const std::optional<std::string>& activeScreenID) const;
    ScreenRect frameForContextualOverlay(const ScreenRect& anchorRect, ScreenSize visualSize) const;
    double loadingPanelWidth(const std::string& message) const;
    // A message too wide for one line of the widest panel wraps and the panel grows in height.
    ScreenSize statusPanelSize(const std::string& message) const;
    ScreenSize retryPanelSize(const std::string& message, const std::string& actionTitle) const;

    // The view tree's callbacks land here.
    void copyResultToPasteboard();
    void openResultLink(const std::string& url);
    void reportTranscriptRevisionVisible(std::int64_t revision);
    void hideDismissibleOverlayIfMouseIsOutside();

private:
    struct PrivateTag {};

public:
    VoiceOverlayHostController(PrivateTag, VoiceOverlayHostServices services,
                               ScreenDescriptorsProvider screenDescriptorsProvider,
                               MouseLocationProvider mouseLocationProvider, OpenResultURL openResultURL,
                               OpenAccessibilitySettings openAccessibilitySettings, bool showsSystemWindows);

private:
    double now() const;
    std::weak_ptr<VoiceOverlayHostController> weakSelf() { return weak_from_this(); }
    // Clears every scene model but the one `scene` shows, and the transcript unless the scene shows one.
    static void clearModelsExcept(OverlayVisualState& state, OverlayScene scene);
    // A present waveform stops; `zeroLevels` also drops its levels.
    static void deactivateWaveform(OverlayVisualState& state, bool zeroLevels);
    void setCaptureAnchor(const std::optional<ScreenRect>& anchorRect);
    void buildContent();
    void configureCallbacks();
    // A press and release of the pointer on the panel while it takes the mouse: the release clicks the view tree
    // where it happened.
    void handlePanelMouseEvent(const PanelMouseEvent& event);

    // Presentation.
    void runShowPrelude(bool stopsMouseFollowing = true);
    void preparePassiveStage();
    void showPanelIfNeeded();
    void scheduleHide(double delay);
    void scheduleInteractiveHandoff(OverlayScene scene);
    void hideImmediately(bool notifyContextualResult, bool animated);
    void completeHide(bool notifyContextualResultHidden);
    void showCaptureCapsule(OverlayScene scene, WaveformPresentationStyle style);
    void showRetryOrAction(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                           std::function<void()> action, bool isError, const char* eventName);
    void cancelWorkItem(WorkItem& item);
    void stopFollowingMouse();
    void animateContentAlpha(double target, std::function<void()> completion);
    void stopContentAlphaAnimation();

    // Placement.
    OverlayPlacementContext placementContext() const;
    OverlayAnchorStrategy resolvedStaticAnchorStrategy(const std::optional<ScreenRect>& anchorRect);
    void positionPanel(bool animated);
    bool shouldApplyPanelFrame(const ScreenRect& frame) const;
    void startFollowingMouse();
    ScreenSize visualSizeForCurrentScene() const;
    void updateVisualSize(bool animated, bool animatePanelFrame);
    bool shouldRepositionPanelForVisualSizeUpdate(bool sizeDidChange) const;
    void refreshExpandedTranscriptLayout(const std::optional<RealtimeTranscriptSnapshot>& snapshot,
                                         bool forceResize);
    // The live transcript's measured layout, measured again only when its text or line limit changed.
    const OverlayTranscriptLayout& liveTranscriptLayout(const RealtimeTranscriptSnapshot& snapshot);
    void scheduleExpandedTranscriptResizeIfNeeded(const OverlayTranscriptLayout& layout, bool forceImmediate,
                                                  bool animatePanelFrame);
    void applyExpandedTranscriptResize(const OverlayTranscriptLayout& layout, bool animatePanelFrame);

    // Results and notices.
    void installOutsideClickMonitor();
    void removeOutsideClickMonitor();

    // Events.
    bool showExpandedTranscriptIfNeeded(const std::string& fallbackText,
                                        RealtimeTranscriptSnapshot::DisplayMode displayMode);
    void updateWaveformLevel(double level);
    WaveformSignalSnapshot newWaveformSignal(bool isActive) const;
    WaveformSignalSnapshot updatedWaveformSignal(bool keepActive) const;
    bool setWaveformIfChanged(const std::optional<WaveformSignalSnapshot>& waveform);
    void stopWaveform();

    // Diagnostics.
    void beginOverlayDiagnosticSession();
    void finishOverlayDiagnosticSessionIfNeeded(const std::string& reason);
    void emitOverlayEvent(const std::string& name, const std::string& details = {});
    void logOverlayDiagnostic(const std::string& event, std::optional<std::int64_t> latencyMs,
                              const std::optional<std::string>& details, bool withCounters = false);
    std::optional<std::int64_t> diagnosticLatencyMs() const;

    MainQueue& mainQueue_;
    std::shared_ptr<DisplayPlatform> display_;
    std::shared_ptr<const TextMeasurer> textMeasurer_;
    const Clock& clock_;
    VoiceOverlayDiagnosticsLogger& overlayDiagnosticsLogger_;
    std::function<bool(const std::string&)> copyTextToPasteboard_;
    std::function<void(const std::string&, const std::string&)> signposter_;

    std::shared_ptr<DisplayPanel> panel_;
    std::shared_ptr<OverlayStore> store_;
    std::shared_ptr<WaveformAnimationEngine> waveformAnimationEngine_;
    WaveformInputConditioner waveformInputConditioner_;
    std::unique_ptr<VoiceOverlayRootView> rootView_;
    ScreenDescriptorsProvider screenDescriptorsProvider_;
    MouseLocationProvider mouseLocationProvider_;
    OpenResultURL openResultURL_;
    OpenAccessibilitySettings openAccessibilitySettings_;
    bool showsSystemWindows_;

    std::optional<ScreenRect> currentAnchorRect_;
    OverlayAnchorStrategy currentAnchorStrategy_ = OverlayAnchorStrategy::screenBottom(std::nullopt);
    OverlayWindowMode currentWindowMode_ = OverlayWindowMode::passiveStage;
    WorkItem hideWorkItem_;
    WorkItem pendingInteractiveHandoffWorkItem_;
    WorkItem mouseFollowTimer_;
    WorkItem contentAlphaAnimation_;
    WorkItem contentAlphaSteps_;
    std::optional<DisplayPlatform::MonitorToken> outsideClickGlobalMonitor_;
    std::optional<DisplayPlatform::MonitorToken> outsideClickLocalMonitor_;
    std::function<void()> retryAction_;
    OverlayPanelClicks panelClicks_;
    std::function<void()> permissionNoticeAction_;
    std::optional<RealtimeTranscriptSnapshot> latestTranscriptSnapshot_;
    ScreenSize currentVisualSize_ = VoiceWaveformDisplayPolicy::compactPanelSize;
    VoiceWaveformPalette waveformPalette_ = VoiceWaveformPalette::chinese;
    WaveformPresentationStyle waveformPresentation_ = WaveformPresentationStyle::standard;
    bool isPanelPresentedForUse_ = false;
    std::int64_t lastExpandedTranscriptLineCount_ = 0;
    bool hasExpandedTranscriptOverflowed_ = false;
    double lastExpandedTranscriptResizeAt_ = 0;
    WorkItem pendingExpandedTranscriptResizeWorkItem_;
    WorkItem copyFeedbackTask_;
    std::string overlayDiagnosticSessionID_;
    std::optional<double> overlayDiagnosticStartedAt_;
    std::optional<std::string> overlayDiagnosticInteractionMode_;
    std::optional<std::string> preferredScreenID_;
    bool didLogFirstExpandedTranscript_ = false;
    bool didLogOverlayDiagnosticSummary_ = false;
    std::optional<std::int64_t> lastLoggedVisibleTranscriptRevision_;
    DiagnosticCounters counters_;
    // What liveTranscriptLayout measured last: the text, its line limit and the layout.
    struct MeasuredLiveTranscript {
        std::string text;
        std::int64_t preferredMaxLines = 0;
        OverlayTranscriptLayout layout;
    };
    std::optional<MeasuredLiveTranscript> measuredLiveTranscript_;
    std::optional<ScreenRect> lastAppliedPanelFrame_;
    std::optional<OverlayAnchorStrategy> lastPositionedAnchorStrategy_;
    std::uint64_t panelTransitionGeneration_ = 0; // wraps; only compared for equality
    bool simulatedPanelVisibility_ = false;
    std::function<void()> onContextualResultHidden_;
};

} // namespace kestrova
