// The legacy caption panel: the second implementation of the overlay interface, a non-activating floating panel
// over a transparent 420 x 300 stage whose rounded black surface, pinned to the stage's bottom centre, stacks the
// live transcript, the contextual result's copy row and the dot-grid waveform, with a loading row (dot matrix,
// label, button) laid over it. Sizes, alphas and scroll offsets are kept as the model values the presentations
// set, with the animations that carry them on screen; frames are drawn from them at the main queue's time.
// Main thread only; created with create() and kept alive by its owner (timers and scheduled work hold it weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaCore/Overlay/TranscriptScrambleSession.h"
#include "KestrovaHost/LegacyOverlay/VoiceWaveformView.h"
#include "KestrovaHost/Overlay/OverlayDiagnosticRecord.h"
#include "KestrovaHost/Overlay/OverlayPanelClicks.h"
#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"
#include "KestrovaHost/OverlayScenes/ContextualResultScene.h"
#include "KestrovaHost/OverlayScenes/LoadingCapsuleGlowContentView.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"
#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"
#include "KestrovaPlatform/Base/Memory.h"

namespace kestrova {

// Row layout the panel's sizing and its drawing share.
namespace legacy_panel_rows {
constexpr double rowSpacing = 8;
constexpr double indicatorSide = 12;
} // namespace legacy_panel_rows

class LegacyVoiceCaptionPanelController final : public VoiceCaptionPanelControlling,
                                               public std::enable_shared_from_this<LegacyVoiceCaptionPanelController> {
public:
    enum class WaveformPresentation { standard, mini };
    enum class PanelResizeEasing { stateTransition, aggressiveOut };

    struct ActivePanelResize {
        ScreenSize fromSize;
        ScreenSize toSize;
        double startTime = 0; // main queue seconds of the start or last retarget
        double duration = 0;
        PanelResizeEasing easing = PanelResizeEasing::stateTransition;
        bool animateWidthOnly = false;
        std::optional<double> textHeightFrom;
        std::optional<double> textHeightTo;
    };

    // A view's visibility and opacity; `alpha.to` is the model value, `alpha.value(t)` what shows at t.
    struct ViewState {
        bool hidden = false;
        OverlayAnimationTrack alpha;
    };

    enum class CopySymbol { copy, copied };

    // The view tree's values (the constraint constants, texts and flags the presentations set).
    struct Views {
        // Surface.
        double rootWidth = 146;
        double rootHeight = 48;
        double cornerRadius = 24;
        OverlayAnimationTrack presentedWidth;  // on screen during a surface resize animation
        OverlayAnimationTrack presentedHeight;
        OverlayAnimationTrack surfaceAlpha;
        OverlayAnimationTrack surfaceScale; // uniform scale of the surface's layer, 1 = identity
        // Content stack.
        ViewState stack;
        double stackSpacing = 0;
        double stackInsetTop = 10, stackInsetLeft = 14, stackInsetBottom = 10, stackInsetRight = 14;
        // Transcript area.
        double textHeight = 0; // the container's height constant
        OverlayAnimationTrack presentedTextHeight;
        double transcriptContainerWidth = 236;
        ViewState transcriptScroll;
        OverlayAnimationTrack scrollOffset; // the clip view's vertical origin
        double textViewHeight = 0;          // E, the text view's frame height
        double textInsetVertical = 6;
        bool textSelectable = false;
        std::string textContent;                          // plain text drawn with its links
        std::vector<ContextualResultAttributedText::Link> textLinks;
        std::optional<TranscriptScrambleFrame> scrambleFrame; // drawn instead of textContent while set
        ViewState topFade;
        // Contextual actions row.
        bool contextualActionsHidden = true;
        CopySymbol copySymbol = CopySymbol::copy;
        std::string copyAccessibilityLabel = "复制";
        drawing::Color copyTint = drawing::Color::white(0.72);
        // Waveform row.
        bool waveformContainerHidden = false;
        double waveformHeight = 28;
        double waveformWidth = 236;
        double waveformTopBleed = -14;
        double waveformBottomBleed = 14;
        // Loading glow and row.
        bool loadingGlowHidden = true;
        bool loadingGlowActive = false;
        ViewState loadingRow;
        std::string loadingLabelText;
        drawing::Color loadingLabelColor = drawing::Color::white(0.82);
        std::string retryButtonTitle;
        bool retryButtonHidden = true;
        bool panelIgnoresMouse = true;
    };

    // `showsSystemWindows` defaults to VoiceOverlayHostController::defaultShowsSystemWindows(): under a test host
    // the panel never goes on screen and its visibility is a flag.
    static std::shared_ptr<LegacyVoiceCaptionPanelController> create(
        VoiceOverlayHostServices services, std::optional<bool> showsSystemWindows = std::nullopt);
    ~LegacyVoiceCaptionPanelController() override;

    // The overlay interface.
    bool isVisible() const override;
    bool isPresentingLoading() const override { return isLoadingPresentationActive_; }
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
    void hideRecordingOverlay() override { hideImmediately(); }
    void showInsertedText(const std::string&) override { hideImmediately(); }
    void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect) override;
    void showPermissionNotice(const VoicePermissionGuidance& guidance) override;

    // What the panel's controls do when clicked.
    void performRetryAction();
    void copyContextualResult();
    // The text view's link click: true when handled (only http, https and mailto links open).
    bool textViewClickedOnLink(const std::string& url);
    // A click at a stage point (points, origin top left): the control drawn there, if any, acts.
    bool clickStage(drawing::Point point);

    // Drawing: the whole stage at the queue's current time; after startDrawingFrames a frame timer hands the
    // panel a frame 60 times a second while the panel is visible, and does not run while it is hidden.
    drawing::Node drawStage() const;
    std::shared_ptr<drawing::Image> renderFrame(double scale = 2) const;
    void startDrawingFrames(double scale = 2);
    bool isFrameTimerRunning() const { return frameDrawingTimer_.isValid() && !frameDrawingTimer_.isCancelled(); }
    // How often the frame timer fired (drawing or not).
    std::int64_t frameTimerTickCount() const { return frameTimerTickCount_; }
    // Where the surface's rectangles lie on the stage (points, origin top left).
    drawing::Rect surfaceRectOnStage() const;
    drawing::Rect transcriptRectOnStage() const;
    drawing::Rect waveformRowRectOnStage() const;
    drawing::Rect copyButtonRectOnStage() const;
    drawing::Rect retryButtonRectOnStage() const;
    drawing::Rect loadingRowRectOnStage() const;

    // Layout switches every presentation uses (exposed for their tests).
    void applyStackContentLayout(bool hasTranscriptContent);
    void applyWaveformPresentation(WaveformPresentation presentation);
    void updateWaveformWidth(double surfaceWidth);
    // Sizing.
    void applyRootSize(ScreenSize size, bool refreshDisplay);
    void updatePanelSize(ScreenSize target, bool animated, bool animateWidthOnly = false,
                         std::optional<double> duration = std::nullopt);
    void animatePanelSize(ScreenSize from, ScreenSize to, std::optional<double> duration, bool animateWidthOnly,
                          PanelResizeEasing easing, std::optional<double> textHeightFrom,
                          std::optional<double> textHeightTo, std::function<void()> completion, bool emitDiagnostic);
    void retargetPanelResize(std::optional<ScreenSize> target, std::optional<double> textHeightTo);
    void cancelPanelResizeAnimation();
    ScreenSize visualPanelSize() const { return {views_.rootWidth, views_.rootHeight}; }
    ScreenSize presentedPanelSize() const;
    static double surfaceCornerRadius(double height);
    static double easedFraction(PanelResizeEasing easing, double progress);
    // Placement.
    void positionOverlay(ScreenSize size);
    ScreenRect frameForOverlay() const;
    // The screen whose number is the preferred screen identifier, if any.
    std::optional<OverlayScreenDescriptor> preferredScreen() const;
    std::optional<std::string> resolvedPresentationScreenID() const;
    // Hiding.
    void hideImmediately();

    // State the tests and the automation read.
    const Views& views() const { return views_; }
    const VoiceWaveformView& waveformView() const { return *waveformView_; }
    const VoiceLoadingPixelMatrixView& loadingPixelMatrixView() const { return *loadingPixelMatrixView_; }
    const std::shared_ptr<DisplayPanel>& panel() const { return panel_; }
    bool showsSystemWindows() const { return showsSystemWindows_; }
    ScreenSize currentPanelSize() const { return currentPanelSize_; }
    const std::optional<ActivePanelResize>& activePanelResize() const { return activePanelResize_; }
    bool isFrameTimerResizeRunning() const { return panelResizeFrameTimer_.isValid(); }
    bool isCoreAnimationPanelResizeInFlight() const { return isCoreAnimationPanelResizeInFlight_; }
    bool hasDeferredTranscriptAnimation() const { return static_cast<bool>(deferredTranscriptAnimation_); }
    bool isTranscriptScrambleRunning() const { return transcriptScrambleTask_.isValid(); }
    const std::optional<TranscriptScrambleSession>& transcriptScrambleSession() const {
        return transcriptScrambleSession_;
    }
    bool transcriptContentOverflows() const { return transcriptContentOverflows_; }
    bool isFadeRevealRunning() const { return transcriptFadeRevealTimer_.isValid(); }
    const std::string& lastTranscriptText() const { return lastTranscriptText_; }
    bool showsWaveformInTextPanel() const { return showsWaveformInTextPanel_; }
    WaveformPresentation waveformPresentation() const { return waveformPresentation_; }
    const std::optional<ScreenRect>& contextualAnchorRect() const { return contextualAnchorRect_; }
    const std::string& contextualResultText() const { return contextualResultText_; }
    bool isInteractiveContextualResult() const { return isInteractiveContextualResult_; }
    bool followsMouse() const { return followsMouse_; }
    bool isPanelPresentedForUse() const { return isPanelPresentedForUse_; }
    bool hasPendingHide() const { return hideWorkItem_.isValid(); }
    bool hasRetryAction() const { return static_cast<bool>(retryAction_); }
    bool hasOutsideClickMonitor() const { return outsideClickGlobalMonitor_ || outsideClickLocalMonitor_; }
    bool isCopyFeedbackPending() const { return copyFeedbackTask_.isValid(); }
    VoiceWaveformPalette waveformPalette() const { return waveformPalette_; }
    const std::optional<std::string>& preferredScreenID() const { return preferredScreenID_; }
    const std::string& overlayDiagnosticSessionID() const { return overlayDiagnosticSessionID_; }
    const std::optional<std::string>& overlayDiagnosticInteractionMode() const {
        return overlayDiagnosticInteractionMode_;
    }
    const std::string& overlayDiagnosticSceneName() const { return overlayDiagnosticSceneName_; }
    const std::string& overlayDiagnosticAnchorStrategyName() const { return overlayDiagnosticAnchorStrategyName_; }
    const OverlayDiagnosticCounters& diagnosticCounters() const { return counters_; }
    bool overlayDiagnosticTranscriptOverflow() const { return overlayDiagnosticTranscriptOverflow_; }
    const std::optional<ScreenRect>& lastAppliedPanelFrame() const { return lastAppliedPanelFrame_; }

    // Record-only diagnostics and the session summary, as the hosted overlay writes them.
    void logOverlayDiagnostic(const std::string& event, std::optional<std::int64_t> latencyMs,
                              const std::optional<std::string>& details);
    void finishOverlayDiagnosticSessionIfNeeded(const std::string& reason);

private:
    struct PrivateTag {};

public:
    LegacyVoiceCaptionPanelController(PrivateTag, VoiceOverlayHostServices services, bool showsSystemWindows);

private:
    enum class StackViewID { stack, loadingRow };

    double now() const { return mainQueue_.uptime(); }
    bool reduceMotion() const { return display_->prefersReducedMotion(); }
    std::weak_ptr<LegacyVoiceCaptionPanelController> weakSelf() { return weak_from_this(); }
    ViewState& stackView(StackViewID id) { return id == StackViewID::stack ? views_.stack : views_.loadingRow; }
    void orderPanelFront();
    void orderPanelOut();
    void updateFrameTimer();
    void runAfter(double seconds, std::function<void(LegacyVoiceCaptionPanelController&)> step);

    // Construction.
    void buildContent();
    // A press and release of the pointer on the panel: the release clicks the stage where it happened.
    void handlePanelMouseEvent(const PanelMouseEvent& event);
    void configureTranscriptView();
    void configureContextualActionsView();
    void configureWaveformContainer();
    void configureLoadingView();

    // Presentation and placement.
    void configurePassivePanel(const std::optional<ScreenRect>& anchorRect, WaveformPresentation presentation);
    void showRecordingContent();
    void showWaveformPanelEntranceIfNeeded();
    void transition(StackViewID from, StackViewID to);
    void startFollowingMouse();
    void stopFollowingMouse();
    void followMouseStep();
    void preparePanelEntrance();
    void animatePanelEntranceIfNeeded();
    bool shouldAnimatePanelPresentation(ScreenSize target) const;
    void animatePanelPresentationCollapse(ScreenSize target, std::function<void()> completion);
    void showCompactCapture(const std::optional<ScreenRect>& anchorRect, WaveformPresentation presentation,
                            const char* sceneName, const char* eventName);
    std::vector<OverlayScreenDescriptor> screens() const;
    std::optional<OverlayScreenDescriptor> presentationScreen() const;
    void setWaveformRowShown(WaveformPresentation presentation);
    void resetLoadingIndicators();

    // Sizing.
    void animatePanelSizeWithCoreAnimation(ScreenSize target, double duration, std::optional<double> textHeightFrom,
                                           std::optional<double> textHeightTo, std::function<void()> completion);
    void stepPanelResizeAnimation();
    void finishPanelResizeAnimation(ScreenSize target, std::optional<double> textHeightTo,
                                    std::function<void()> completion);
    void commitPresentedPanelSize();
    void animateRootWidth(ScreenSize target, std::optional<double> duration);
    void emitPanelSizeChanged(ScreenSize from, ScreenSize to);
    void setTextHeight(double height);
    void resumeWaveformRedraws();

    // Transcript area.
    void setTranscriptText(const std::string& text);
    void startTranscriptScramble(const std::string& text, const std::string& previousText);
    void renderTranscriptFrame(const TranscriptScrambleFrame& frame);
    void renderTranscript(const std::string& text);
    void cancelTranscriptScramble();
    void noteTranscriptRevisionVisible(std::int64_t revision);
    void noteSnapshotRevisionVisible();
    void revealTranscriptContainerIfNeeded(bool wasEmpty);
    void scrollTranscriptVerticallyToEnd(bool animated);
    void updateTranscriptTopFadeOverlay(bool contentOverflows, bool animated);
    void animateTranscriptTopFadeOverlayReveal();
    void clearTranscriptVisualForLoading();
    void resetTranscriptLayoutForLoading();
    void showActiveWaveform();
    std::int64_t snapshotRevision() const;

    // Rows.
    void onScreenStep();
    void rowSwitch();
    void scheduleHide(double delay);
    void setLoadingIndicatorVisible(bool visible);
    void configureRetryPanel();
    double measuredStatusTextWidth(const std::string& text) const;
    double retryButtonWidth(const std::string& actionTitle) const;
    ScreenSize retryPanelSize(const std::string& message, const std::string& actionTitle) const;
    ScreenSize loadingPanelSize(const std::string& message) const;
    void showRetryOrAction(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                           std::function<void()> action, bool isError, const char* sceneName, const char* eventName);
    void cancelHideWorkItem();

    // Contextual result.
    void configureInteractiveContextualResult(const std::optional<ScreenRect>& anchorRect);
    void resetCopyResultButton();
    void applyDetectedLinks(const std::string& text);
    void installOutsideClickMonitor();
    void removeOutsideClickMonitor();
    void outsideClickCheck();

    // Hiding and diagnostics.
    void beginPresentation();
    void finalizeHiddenPresentation(bool notifyContextualResultHidden);
    void beginOverlayDiagnosticSession();
    void emitOverlayEvent(const std::string& event, const std::string& details = {});
    void logRecord(const std::string& event, std::optional<std::int64_t> latencyMs,
                   const std::optional<std::string>& details, bool withCounters);

    // Drawing.
    struct StageLayout;
    StageLayout layout(double time) const;

    MainQueue& mainQueue_;
    std::shared_ptr<DisplayPlatform> display_;
    std::shared_ptr<const TextMeasurer> textMeasurer_;
    const Clock& clock_;
    VoiceOverlayDiagnosticsLogger& overlayDiagnosticsLogger_;
    std::shared_ptr<WorkspaceURLOpener> urlOpener_;
    std::function<bool(const std::string&)> copyTextToPasteboard_;
    std::function<void(const std::string&, const std::string&)> signposter_;
    bool showsSystemWindows_;

    std::shared_ptr<DisplayPanel> panel_;
    bool simulatedPanelVisibility_ = false;
    OverlayPanelClicks panelClicks_;
    Views views_;
    std::unique_ptr<VoiceWaveformView> waveformView_;
    std::unique_ptr<VoiceLoadingPixelMatrixView> loadingPixelMatrixView_;
    bool drawsFrames_ = false;
    WorkItem frameDrawingTimer_;
    std::optional<memory::FrameDrawingAllocations> frameAllocations_; // while the frame timer runs
    double frameScale_ = 2;
    std::int64_t frameTimerTickCount_ = 0;

    ScreenSize currentPanelSize_ = VoiceWaveformDisplayPolicy::panelSize;
    WorkItem panelResizeFrameTimer_;
    std::function<void()> panelResizeCompletion_;
    std::optional<ActivePanelResize> activePanelResize_;
    WorkItem transcriptFadeRevealTimer_;
    bool isCoreAnimationPanelResizeInFlight_ = false;
    std::uint64_t panelResizeAnimationGeneration_ = 0;
    std::uint64_t stackTransitionGeneration_ = 0;
    // Raised by every presentation member, reset() and hide: a hide's fade acts only while it is unchanged.
    std::uint64_t hideGeneration_ = 0;
    WorkItem hideWorkItem_;
    std::string lastTranscriptText_;
    // Whether the waveform belonged to the panel when the shown text was laid out: the same text in the other
    // form (a result after the live transcript) is laid out again.
    bool lastTranscriptShowedWaveform_ = true;
    double transcriptVisibleHeight_ = 0; // C, the visible height of the last layout
    std::function<void()> deferredTranscriptAnimation_;
    WorkItem transcriptScrambleTask_;
    std::optional<TranscriptScrambleSession> transcriptScrambleSession_;
    bool transcriptContentOverflows_ = false;
    bool showsWaveformInTextPanel_ = true;
    std::optional<ScreenRect> contextualAnchorRect_;
    std::string contextualResultText_;
    bool isInteractiveContextualResult_ = false;
    std::function<void()> retryAction_;
    WorkItem copyFeedbackTask_;
    std::optional<DisplayPlatform::MonitorToken> outsideClickGlobalMonitor_;
    std::optional<DisplayPlatform::MonitorToken> outsideClickLocalMonitor_;
    WorkItem mouseFollowTimer_;
    bool followsMouse_ = false;
    WaveformPresentation waveformPresentation_ = WaveformPresentation::standard;
    bool isPanelPresentedForUse_ = false;
    bool isLoadingPresentationActive_ = false;
    std::function<void()> onContextualResultHidden_;
    VoiceWaveformPalette waveformPalette_ = VoiceWaveformPalette::chinese;
    std::optional<RealtimeTranscriptSnapshot> latestRealtimeTranscriptSnapshot_;
    std::string overlayDiagnosticSessionID_;
    std::optional<double> overlayDiagnosticStartedAt_;
    std::optional<std::string> overlayDiagnosticInteractionMode_;
    std::optional<std::string> preferredScreenID_;
    bool didLogFirstExpandedTranscript_ = false;
    bool didLogOverlayDiagnosticSummary_ = false;
    std::optional<std::int64_t> lastLoggedVisibleTranscriptRevision_;
    OverlayDiagnosticCounters counters_;
    bool overlayDiagnosticTranscriptOverflow_ = false;
    std::string overlayDiagnosticSceneName_ = "hidden";
    std::string overlayDiagnosticAnchorStrategyName_ = "screenBottom";
    std::optional<ScreenRect> lastAppliedPanelFrame_;
};

} // namespace kestrova
