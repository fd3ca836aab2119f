// Construction and the presentation lifecycle: the show members, the passive stage and the interactive hand-off,
// scheduled and immediate hides, reset and preparing.
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "KestrovaCore/Overlay/OverlayLinkDetector.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"

namespace kestrova {

namespace {
// The view canvas has stageSize while clicks pass through; compactSize is the visual size that
// completeHide and reset go back to.
constexpr ScreenSize stageSize = VoiceWaveformDisplayPolicy::stageSize;
constexpr ScreenSize compactSize = VoiceWaveformDisplayPolicy::compactPanelSize;
} // namespace

// configureCallbacks needs weak pointers to this controller, which cannot be had until make_shared
// has finished, so the constructor cannot do that step. When showsSystemWindows is not given, the
// test-host markers in the environment decide.
std::shared_ptr<VoiceOverlayHostController> VoiceOverlayHostController::create(
    VoiceOverlayHostServices services, ScreenDescriptorsProvider screenDescriptorsProvider,
    MouseLocationProvider mouseLocationProvider, OpenResultURL openResultURL,
    OpenAccessibilitySettings openAccessibilitySettings, std::optional<bool> showsSystemWindows) {
    auto controller = std::make_shared<VoiceOverlayHostController>(
        PrivateTag{}, std::move(services), std::move(screenDescriptorsProvider), std::move(mouseLocationProvider),
        std::move(openResultURL), std::move(openAccessibilitySettings),
        showsSystemWindows.value_or(defaultShowsSystemWindows()));
    controller->configureCallbacks();
    return controller;
}

// Throws std::invalid_argument when the main queue or the display is missing; the text measurer,
// clock, diagnostics logger and URL opener fall back to defaults. Only copyTextToPasteboard and
// signpost are moved out of services, so its urlOpener is still intact when the body reads it.
VoiceOverlayHostController::VoiceOverlayHostController(PrivateTag, VoiceOverlayHostServices services,
                                                       ScreenDescriptorsProvider screenDescriptorsProvider,
                                                       MouseLocationProvider mouseLocationProvider,
                                                       OpenResultURL openResultURL,
                                                       OpenAccessibilitySettings openAccessibilitySettings,
                                                       bool showsSystemWindows)
    : mainQueue_(services.mainQueue ? *services.mainQueue
                                    : throw std::invalid_argument("the overlay needs a main queue")),
      display_(services.display ? services.display : throw std::invalid_argument("the overlay needs a display")),
      textMeasurer_(services.textMeasurer ? services.textMeasurer : std::make_shared<PangoTextMeasurer>()),
      clock_(services.clock ? *services.clock : systemClock()),
      overlayDiagnosticsLogger_(services.diagnosticsLogger ? *services.diagnosticsLogger
                                                           : VoiceOverlayDiagnosticsLogger::shared()),
      copyTextToPasteboard_(std::move(services.copyTextToPasteboard)), signposter_(std::move(services.signpost)),
      showsSystemWindows_(showsSystemWindows) {
    store_ = std::make_shared<OverlayStore>();
    // The closures below hold the display weakly, so they do not prolong its life. Once it is gone
    // they answer with neutral values: no reduced motion, no screens and a default mouse point.
    std::weak_ptr<DisplayPlatform> display = display_;
    waveformAnimationEngine_ = std::make_shared<WaveformAnimationEngine>([display] {
        const auto live = display.lock();
        return live && live->prefersReducedMotion();
    });
    overlayDiagnosticSessionID_ = crypto::makeUUID();

    auto opener = services.urlOpener ? services.urlOpener : processWorkspaceURLOpener();
    screenDescriptorsProvider_ = screenDescriptorsProvider ? std::move(screenDescriptorsProvider)
                                                           : ScreenDescriptorsProvider([display] {
                                                                 const auto live = display.lock();
                                                                 return live ? liveScreenDescriptors(*live)
                                                                             : std::vector<OverlayScreenDescriptor>{};
                                                             });
    mouseLocationProvider_ = mouseLocationProvider ? std::move(mouseLocationProvider)
                                                   : MouseLocationProvider([display] {
                                                         const auto live = display.lock();
                                                         return live ? live->mouseLocation() : ScreenPoint{};
                                                     });
    // The default opener checks the link first, so text that OverlayLinkDetector does not accept
    // opens nothing. A caller's own openResultURL gets no such check here.
    openResultURL_ = openResultURL ? std::move(openResultURL) : OpenResultURL([opener](const std::string& url) {
        if (OverlayLinkDetector::isOpenableURL(url)) opener->openURL(url);
    });
    openAccessibilitySettings_ = openAccessibilitySettings
                                     ? std::move(openAccessibilitySettings)
                                     : OpenAccessibilitySettings([opener] {
                                           SystemPermissionRequester::openFirstAvailableURL(
                                               SystemPermissionRequester::accessibilityPrivacyPaneURLs(), *opener);
                                       });

    panel_ = display_->makePanel({0, 0, stageSize.width, stageSize.height});
    buildContent();
}

// The panel floats at the status-window level, lets clicks through until a scene becomes interactive, and hosts
// the view tree at full opacity; the root view gets its real callbacks once the controller is shared.
void VoiceOverlayHostController::buildContent() {
    rootView_ = std::make_unique<VoiceOverlayRootView>(mainQueue_, store_, waveformAnimationEngine_, VoiceOverlayRootView::Callbacks{});
    panel_->setLevel(PanelLevel::statusWindow);
    panel_->setIgnoresMouseEvents(true);
    panel_->setContentAlpha(1);
}

// The root view draws the frames and the panel shows them, with the changed bounds when they are
// known and as a whole frame otherwise. Both closures hold weak pointers: a frame that arrives
// after the panel is gone is dropped, and the visibility question is answered with false once the
// controller is gone.
void VoiceOverlayHostController::startDrawingFrames(double scale) {
    std::weak_ptr<DisplayPanel> panel = panel_;
    const std::weak_ptr<VoiceOverlayHostController> weak = weakSelf();
    rootView_->startDrawing(
        [panel](std::shared_ptr<const drawing::Image> frame, std::optional<drawing::PixelBounds> changed) {
            const auto live = panel.lock();
            if (!live) return;
            if (changed) {
                live->displayFrameChangedWithin(std::move(frame), *changed);
            } else {
                live->displayFrame(std::move(frame));
            }
        },
        [weak] {
            const auto self = weak.lock();
            return self && self->isVisible();
        },
        scale);
}

VoiceOverlayHostController::~VoiceOverlayHostController() {
    mouseFollowTimer_.cancel();
    hideWorkItem_.cancel();
    pendingInteractiveHandoffWorkItem_.cancel();
    pendingExpandedTranscriptResizeWorkItem_.cancel();
    copyFeedbackTask_.cancel();
    stopContentAlphaAnimation();
    if (outsideClickGlobalMonitor_) display_->removeMouseDownMonitor(*outsideClickGlobalMonitor_);
    if (outsideClickLocalMonitor_) display_->removeMouseDownMonitor(*outsideClickLocalMonitor_);
}

// Replaces the root view that the constructor built without callbacks. The controller owns the
// root view and the view holds these callbacks, so a strong pointer in them would form a cycle and
// keep the destructor from running.
void VoiceOverlayHostController::configureCallbacks() {
    const auto weak = weakSelf();
    VoiceOverlayRootView::Callbacks callbacks;
    callbacks.onRetry = [weak] {
        if (auto self = weak.lock(); self && self->retryAction_) {
            auto action = self->retryAction_; // the action may replace itself
            action();
        }
    };
    callbacks.onPermissionAction = [weak] {
        if (auto self = weak.lock(); self && self->permissionNoticeAction_) {
            // Called through a copy because the action may lead to reset, which clears the member
            // while the function is still running.
            auto action = self->permissionNoticeAction_;
            action();
        }
    };
    callbacks.onCopyResult = [weak] {
        if (auto self = weak.lock()) self->copyResultToPasteboard();
    };
    callbacks.onOpenResultLink = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->openResultLink(url);
    };
    callbacks.onTranscriptRevisionVisible = [weak](std::int64_t revision) {
        if (auto self = weak.lock()) self->reportTranscriptRevisionVisible(revision);
    };
    rootView_ = std::make_unique<VoiceOverlayRootView>(mainQueue_, store_, waveformAnimationEngine_, std::move(callbacks));
    panel_->setMouseEventHandler([weak](const PanelMouseEvent& event) {
        if (auto self = weak.lock()) self->handlePanelMouseEvent(event);
    });
}

// Clicks count only while the panel is interactive and visible. Otherwise the tracked click is
// cleared, so that nothing from before the hand-off carries over into it.
void VoiceOverlayHostController::handlePanelMouseEvent(const PanelMouseEvent& event) {
    if (panel_->ignoresMouseEvents() || !isVisible()) {
        panelClicks_.reset();
        return;
    }
    // The window covers the view tree's canvas exactly: the stage, or the visible surface while interactive.
    if (const auto point = panelClicks_.click(event, panel_->frame())) (void)rootView_->click(*point);
}

// Only the presence of a marker matters, not its value: KESTROVA_TEST_HOST set to "0" still has a
// count of 1 and turns real windows off.
bool VoiceOverlayHostController::defaultShowsSystemWindows(const Environment& environment) {
    for (const char* marker : {"XCTestConfigurationFilePath", "XCTestSessionIdentifier", "KESTROVA_TEST_HOST"}) {
        if (environment.count(marker) != 0) return false;
    }
    return true;
}

double VoiceOverlayHostController::now() const { return mainQueue_.uptime(); }

// With real windows this turns false as soon as a hide begins, although the panel stays on screen
// until the fade ends; a show during the fade therefore counts as a new presentation. Without them
// a flag stands in for the panel.
bool VoiceOverlayHostController::isVisible() const {
    return showsSystemWindows_ ? isPanelPresentedForUse_ : simulatedPanelVisibility_;
}

bool VoiceOverlayHostController::isPresentingLoading() const { return store_->state().scene == OverlayScene::loading; }

void VoiceOverlayHostController::cancelWorkItem(WorkItem& item) {
    item.cancel();
    item = WorkItem();
}

void VoiceOverlayHostController::stopFollowingMouse() { cancelWorkItem(mouseFollowTimer_); }

// The content's opacity moves from where it is to `target` over the fade, with linear pacing (an animation with no
// timing curve of its own), stepped at 60 Hz on the main queue's clock; the last step sets the target exactly. Every
// animation's completion runs when its time is up, as the platform's does; only the newest animation sets values.
void VoiceOverlayHostController::animateContentAlpha(double target, std::function<void()> completion) {
    // The old animation is stopped before the opacity is read, so the new one starts where it left
    // off and a reversal does not jump. Fading out from 0.4, half of fadeDuration gives 0.4 + (0 -
    // 0.4) * 0.5 = 0.2.
    stopContentAlphaAnimation();
    auto animation = WorkItem::make();
    // The member and the copy captured below stand for the same work item: cancelling the member
    // is how a newer animation tells this one's last step to leave the opacity alone.
    contentAlphaAnimation_ = animation;
    const double from = panel_->contentAlpha();
    const double start = mainQueue_.uptime();
    const auto weak = weakSelf();
    // A step only hands the panel its alpha (the window follows on the panel's own thread): it attaches no GLib
    // source and makes none ready.
    contentAlphaSteps_ = mainQueue_.scheduleRepeatingUnobserved(fadeStepInterval, [weak, from, target, start] {
        auto self = weak.lock();
        if (!self) return;
        const double progress = std::clamp((self->mainQueue_.uptime() - start) / fadeDuration, 0.0, 1.0);
        self->panel_->setContentAlpha(from + (target - from) * progress);
    });
    mainQueue_.postAfter(fadeDuration, [weak, animation, target, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (!animation.isCancelled()) {
            self->cancelWorkItem(self->contentAlphaSteps_);
            self->panel_->setContentAlpha(target);
        }
        // Runs for a superseded animation too, so a completion that must not act late has to check
        // for that itself, as hideImmediately does with the generation.
        if (completion) completion();
    });
}

void VoiceOverlayHostController::stopContentAlphaAnimation() {
    contentAlphaAnimation_.cancel();
    cancelWorkItem(contentAlphaSteps_);
}

// Common start of the show members: a pending hide or resize from the previous scene must not hit
// the new one. The diagnostic session begins only when no start time is recorded, and
// hideImmediately and reset clear that time. Passing false leaves a running mouse-follow timer
// alone; showMouseFollowingOverlay does this and calls startFollowingMouse itself at its end.
void VoiceOverlayHostController::runShowPrelude(bool stopsMouseFollowing) {
    cancelWorkItem(hideWorkItem_);
    cancelWorkItem(pendingExpandedTranscriptResizeWorkItem_);
    if (stopsMouseFollowing) stopFollowingMouse();
    if (!overlayDiagnosticStartedAt_) beginOverlayDiagnosticSession();
    preparePassiveStage();
}

// Undoes an interactive hand-off: clicks pass through again, the outside-click monitor goes and
// the canvas returns to stageSize. The panel is repositioned only if it is visible and was
// interactive, because the hand-off had placed it for the smaller visual size.
void VoiceOverlayHostController::preparePassiveStage() {
    cancelWorkItem(pendingInteractiveHandoffWorkItem_);
    const auto previousMode = currentWindowMode_;
    currentWindowMode_ = OverlayWindowMode::passiveStage;
    panel_->setIgnoresMouseEvents(true);
    removeOutsideClickMonitor();
    if (!(store_->hostSize() == stageSize)) {
        store_->performBatch([&] { store_->setHostSize(stageSize); });
    }
    if (previousMode == OverlayWindowMode::interactiveVisualBounds && isVisible()) positionPanel(false);
}

// Raises the generation even when the panel is already visible, which makes an earlier hand-off or
// fade-out completion give up. Work that captures the generation must therefore be scheduled after
// this call.
void VoiceOverlayHostController::showPanelIfNeeded() {
    ++panelTransitionGeneration_;
    if (isVisible()) return;
    if (!showsSystemWindows_) {
        panel_->setContentAlpha(1);
        simulatedPanelVisibility_ = true;
        isPanelPresentedForUse_ = true;
        rootView_->visibilityDidChange();
        return;
    }
    // A panel that is still fading out is on screen but no longer counts as visible: its fade is
    // stopped and it is not ordered front a second time. The opacity goes to 0 before ordering
    // front, otherwise the panel would flash at the full opacity that completeHide left.
    stopContentAlphaAnimation();
    panel_->setContentAlpha(0);
    if (!panel_->isOnScreen()) panel_->orderFrontWithoutActivating();
    isPanelPresentedForUse_ = true;
    rootView_->visibilityDidChange();
    animateContentAlpha(1, nullptr);
}

// Shared by the three capture shows, which set the anchor first because currentAnchorStrategy_ is
// copied into the state here. State and size change before the panel is shown, so it does not come
// up with the previous scene.
void VoiceOverlayHostController::showCaptureCapsule(OverlayScene scene, WaveformPresentationStyle style) {
    waveformInputConditioner_.reset();
    waveformPresentation_ = style;
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            state.anchorStrategy = currentAnchorStrategy_;
            state.scene = scene;
            clearModelsExcept(state, scene);
            state.waveform = newWaveformSignal(true);
        });
        updateVisualSize(false, false);
    });
    panel_->setIgnoresMouseEvents(true);
    removeOutsideClickMonitor();
    showPanelIfNeeded();
}

void VoiceOverlayHostController::setCaptureAnchor(const std::optional<ScreenRect>& anchorRect) {
    currentAnchorRect_ = anchorRect ? std::optional(finiteRect(*anchorRect)) : std::nullopt;
    if (currentAnchorRect_) {
        currentAnchorStrategy_ = OverlayAnchorStrategy::anchoredRect(*currentAnchorRect_);
    } else {
        const auto active = currentActiveScreenDescriptor();
        currentAnchorStrategy_ = OverlayAnchorStrategy::screenBottom(active ? std::optional(active->id) : std::nullopt);
    }
}

// Keeps the scene's own model and drops the others, so no stale model remains beside it. The
// transcript and its layout survive for two scenes, the expanded transcript and the contextual
// result. The waveform is not touched; callers handle it.
void VoiceOverlayHostController::clearModelsExcept(OverlayVisualState& state, OverlayScene scene) {
    if (scene != OverlayScene::loading) state.loading.reset();
    if (scene != OverlayScene::status) state.status.reset();
    if (scene != OverlayScene::retry) state.retry.reset();
    if (scene != OverlayScene::permissionNotice) state.permissionNotice.reset();
    if (scene != OverlayScene::contextualResult) state.result.reset();
    if (scene != OverlayScene::expandedLiveTranscript && scene != OverlayScene::contextualResult) {
        state.transcript.reset();
        state.transcriptLayout.reset();
    }
}

void VoiceOverlayHostController::deactivateWaveform(OverlayVisualState& state, bool zeroLevels) {
    if (!state.waveform) return;
    state.waveform->isActive = false;
    if (zeroLevels) {
        state.waveform->inputLevel = 0;
        state.waveform->motionInputLevel = 0;
    }
}

void VoiceOverlayHostController::showOverlay(const std::optional<ScreenRect>& anchorRect) {
    runShowPrelude();
    setCaptureAnchor(anchorRect);
    showCaptureCapsule(OverlayScene::compactCaptureStandard, WaveformPresentationStyle::standard);
    emitOverlayEvent("showOverlay");
}

void VoiceOverlayHostController::showMiniOverlay(const std::optional<ScreenRect>& anchorRect) {
    runShowPrelude();
    setCaptureAnchor(anchorRect);
    showCaptureCapsule(OverlayScene::compactCaptureMini, WaveformPresentationStyle::mini);
    emitOverlayEvent("showMiniOverlay");
}

void VoiceOverlayHostController::showMouseFollowingOverlay() {
    runShowPrelude(false);
    const ScreenPoint mouse = finitePoint(mouseLocationProvider_());
    currentAnchorRect_ = ScreenRect{mouse.x, mouse.y, 0, 0};
    currentAnchorStrategy_ = OverlayAnchorStrategy::followsMouse();
    showCaptureCapsule(OverlayScene::compactCaptureCursorFollow, WaveformPresentationStyle::mini);
    emitOverlayEvent("showMouseFollowingOverlay");
    startFollowingMouse();
}

void VoiceOverlayHostController::showLoading(const std::string& message, const std::optional<ScreenRect>& anchorRect) {
    runShowPrelude();
    currentAnchorStrategy_ = resolvedStaticAnchorStrategy(anchorRect);
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            state.anchorStrategy = currentAnchorStrategy_;
            state.scene = OverlayScene::loading;
            state.loading = OverlayLoadingModel{message, true};
            clearModelsExcept(state, OverlayScene::loading);
            deactivateWaveform(state, false);
        });
        updateVisualSize(true, true);
    });
    panel_->setIgnoresMouseEvents(true);
    removeOutsideClickMonitor();
    showPanelIfNeeded();
    emitOverlayEvent("showLoading");
}

void VoiceOverlayHostController::updateLoadingMessage(const std::string& message) {
    // A late message is dropped once the scene has changed, instead of bringing loading back. The
    // size is worked out again because it may depend on the text.
    if (store_->state().scene != OverlayScene::loading) return;
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            if (state.loading) state.loading->message = message;
        });
        updateVisualSize(true, true);
    });
}

void VoiceOverlayHostController::showStatus(const std::string& message, bool isError, double autoHideDelay,
                                            const std::optional<ScreenRect>& anchorRect) {
    runShowPrelude();
    currentAnchorStrategy_ = resolvedStaticAnchorStrategy(anchorRect);
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            state.anchorStrategy = currentAnchorStrategy_;
            state.scene = OverlayScene::status;
            state.status = OverlayStatusModel{message, isError};
            clearModelsExcept(state, OverlayScene::status);
            deactivateWaveform(state, true);
        });
        updateVisualSize(true, true);
    });
    panel_->setIgnoresMouseEvents(true);
    removeOutsideClickMonitor();
    showPanelIfNeeded();
    emitOverlayEvent("showStatus");
    // Comes last because a delay of zero or less hides within this call: the scene, the panel and
    // the showStatus event have to be in place before the hide undoes them.
    scheduleHide(autoHideDelay);
}

// Retry and action notices share one scene and one action slot, so a newer notice replaces the
// older one's action; they differ in the error flag and the event name. The prelude makes the
// panel passive, so the action can be clicked only after the hand-off.
void VoiceOverlayHostController::showRetryOrAction(const std::string& message, const std::string& actionTitle,
                                                   double autoHideDelay, std::function<void()> action, bool isError,
                                                   const char* eventName) {
    runShowPrelude();
    currentAnchorStrategy_ = resolvedStaticAnchorStrategy(std::nullopt);
    retryAction_ = std::move(action);
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            state.anchorStrategy = currentAnchorStrategy_;
            state.scene = OverlayScene::retry;
            state.retry = OverlayRetryModel{message, actionTitle, isError};
            clearModelsExcept(state, OverlayScene::retry);
            deactivateWaveform(state, true);
        });
        updateVisualSize(true, true);
    });
    showPanelIfNeeded();
    // Must follow showPanelIfNeeded, which raises the generation: captured earlier, the number
    // would no longer match and the panel would stay click-through.
    scheduleInteractiveHandoff(OverlayScene::retry);
    emitOverlayEvent(eventName);
    scheduleHide(autoHideDelay);
}

void VoiceOverlayHostController::showRetryStatus(const std::string& message, const std::string& actionTitle,
                                                 double autoHideDelay, std::function<void()> onRetry) {
    showRetryOrAction(message, actionTitle, autoHideDelay, std::move(onRetry), true, "showRetryStatus");
}

void VoiceOverlayHostController::showActionStatus(const std::string& message, const std::string& actionTitle,
                                                  double autoHideDelay, std::function<void()> onAction) {
    showRetryOrAction(message, actionTitle, autoHideDelay, std::move(onAction), false, "showActionStatus");
}

void VoiceOverlayHostController::scheduleHide(double delay) {
    cancelWorkItem(hideWorkItem_);
    // A delay that is not a positive finite number hides at once.
    if (!std::isfinite(delay) || delay <= 0) {
        hideImmediately(false, true);
        return;
    }
    const auto weak = weakSelf();
    hideWorkItem_ = mainQueue_.postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->hideImmediately(false, true);
    });
}

// Makes the panel clickable after handoffDelay unless something has changed meanwhile. If the
// generation was 7 when scheduled and another show or hide raised it to 8, the check fails and the
// panel stays passive; the scene and the visibility must match as well.
void VoiceOverlayHostController::scheduleInteractiveHandoff(OverlayScene scene) {
    cancelWorkItem(pendingInteractiveHandoffWorkItem_);
    const auto generation = panelTransitionGeneration_;
    const auto weak = weakSelf();
    pendingInteractiveHandoffWorkItem_ = mainQueue_.postAfter(handoffDelay, [weak, generation, scene] {
        auto self = weak.lock();
        if (!self || self->panelTransitionGeneration_ != generation || self->store_->state().scene != scene ||
            !self->isVisible()) {
            return;
        }
        self->pendingInteractiveHandoffWorkItem_ = WorkItem();
        self->currentWindowMode_ = OverlayWindowMode::interactiveVisualBounds;
        // The canvas shrinks to the visible surface before the panel is positioned and starts
        // taking clicks; at stage size the area around the surface would take them too.
        self->store_->performBatch([&] { self->store_->setHostSize(self->currentVisualSize_); });
        self->positionPanel(false);
        self->panel_->setIgnoresMouseEvents(false);
        // Of the scenes handed off, only these two watch for clicks outside; a retry notice does
        // not. Removing first keeps a second monitor from being added to the first.
        if (scene == OverlayScene::permissionNotice || scene == OverlayScene::contextualResult) {
            self->removeOutsideClickMonitor();
            self->installOutsideClickMonitor();
        }
    });
}

// Hides in two parts: timers, the retry action and flags go at once, while the scene stays in the
// store until completeHide, so that there is still something to draw during the fade. With
// animated false, or without real windows, both parts run in this call.
void VoiceOverlayHostController::hideImmediately(bool notifyContextualResult, bool animated) {
    // With real windows this asks the panel itself, because isVisible is already false during a
    // fade-out. A second hide then still fades from the current opacity, and the raised generation
    // retires the first completion.
    const bool wasVisible = showsSystemWindows_ ? panel_->isOnScreen() : simulatedPanelVisibility_;
    finishOverlayDiagnosticSessionIfNeeded("hide");
    cancelWorkItem(hideWorkItem_);
    stopFollowingMouse();
    cancelWorkItem(pendingExpandedTranscriptResizeWorkItem_);
    cancelWorkItem(pendingInteractiveHandoffWorkItem_);
    cancelWorkItem(copyFeedbackTask_);
    emitOverlayEvent("hide");
    // Decided now, since completeHide sets the scene to hidden.
    const bool notify = notifyContextualResult && store_->state().scene == OverlayScene::contextualResult;

    removeOutsideClickMonitor();
    latestTranscriptSnapshot_.reset();
    retryAction_ = nullptr;
    lastExpandedTranscriptLineCount_ = 0;
    hasExpandedTranscriptOverflowed_ = false;
    lastExpandedTranscriptResizeAt_ = 0;
    overlayDiagnosticStartedAt_.reset();
    lastLoggedVisibleTranscriptRevision_.reset();
    isPanelPresentedForUse_ = false;
    rootView_->visibilityDidChange();
    panel_->setIgnoresMouseEvents(true);
    lastPositionedAnchorStrategy_.reset();
    const auto generation = ++panelTransitionGeneration_;

    if (wasVisible) {
        if (animated && showsSystemWindows_) {
            const auto weak = weakSelf();
            animateContentAlpha(0, [weak, generation, notify] {
                auto self = weak.lock();
                // A show since then raised the generation: this late completion gives up.
                if (!self || self->panelTransitionGeneration_ != generation) return;
                self->panel_->orderOut();
                self->completeHide(notify);
            });
            return;
        }
        panel_->orderOut();
        simulatedPanelVisibility_ = false;
    }
    completeHide(notify);
}

// Brings the overlay to its resting state, from the end of a fade or straight from
// hideImmediately. The panel leaves the screen before its opacity returns to 1, otherwise the
// faded panel would reappear for a moment.
void VoiceOverlayHostController::completeHide(bool notifyContextualResultHidden) {
    cancelWorkItem(pendingInteractiveHandoffWorkItem_);
    if (panel_->isOnScreen()) panel_->orderOut();
    panel_->setIgnoresMouseEvents(true);
    // A fade-in may still be stepping when the hide was not animated; left running, it would
    // overwrite the opacity set next.
    stopContentAlphaAnimation();
    panel_->setContentAlpha(1);
    simulatedPanelVisibility_ = false;
    // Without real windows isVisible was still true at the call in hideImmediately, so the root
    // view is told again.
    rootView_->visibilityDidChange();
    currentWindowMode_ = OverlayWindowMode::passiveStage;
    overlayDiagnosticInteractionMode_.reset();
    store_->performBatch([&] {
        store_->updateState([](OverlayVisualState& state) {
            state.scene = OverlayScene::hidden;
            clearModelsExcept(state, OverlayScene::hidden);
            state.waveform.reset();
        });
        store_->setVisualSize(compactSize);
        store_->setHostSize(stageSize);
    });
    currentVisualSize_ = compactSize;
    // Runs last, when the hidden state is complete, so the callback can show a new scene without
    // having it wiped. The copy keeps the function alive if it replaces the member.
    if (notifyContextualResultHidden && onContextualResultHidden_) {
        auto callback = onContextualResultHidden_;
        callback();
    }
}

void VoiceOverlayHostController::hideRecordingOverlay() { hideImmediately(false, true); }

void VoiceOverlayHostController::showInsertedText(const std::string&) { hideImmediately(false, true); }

// Returns to the starting state and hides without a fade. Unlike hideImmediately it also drops the
// permission action, the anchor, the counters and the session id; the palette and the
// onContextualResultHidden_ callback are kept. The diagnostic session is finished first because
// its data is wiped below.
void VoiceOverlayHostController::reset() {
    finishOverlayDiagnosticSessionIfNeeded("reset");
    cancelWorkItem(hideWorkItem_);
    stopFollowingMouse();
    cancelWorkItem(pendingExpandedTranscriptResizeWorkItem_);
    cancelWorkItem(pendingInteractiveHandoffWorkItem_);
    latestTranscriptSnapshot_.reset();
    retryAction_ = nullptr;
    permissionNoticeAction_ = nullptr;
    cancelWorkItem(copyFeedbackTask_);
    removeOutsideClickMonitor();
    currentAnchorRect_.reset();
    currentAnchorStrategy_ = OverlayAnchorStrategy::screenBottom(std::nullopt);
    currentWindowMode_ = OverlayWindowMode::passiveStage;
    waveformPresentation_ = WaveformPresentationStyle::standard;

    overlayDiagnosticStartedAt_.reset();
    overlayDiagnosticSessionID_ = crypto::makeUUID();
    didLogFirstExpandedTranscript_ = false;
    didLogOverlayDiagnosticSummary_ = false;
    lastLoggedVisibleTranscriptRevision_.reset();
    counters_ = {};

    lastExpandedTranscriptLineCount_ = 0;
    hasExpandedTranscriptOverflowed_ = false;
    lastExpandedTranscriptResizeAt_ = 0;
    waveformInputConditioner_.reset();

    store_->performBatch([&] {
        OverlayVisualState fresh;
        fresh.palette = waveformPalette_;
        fresh.anchorStrategy = OverlayAnchorStrategy::screenBottom(std::nullopt);
        store_->setState(std::move(fresh));
        store_->setVisualSize(compactSize);
    });
    currentVisualSize_ = compactSize;
    panel_->setIgnoresMouseEvents(true);
    // Not animated, so the overlay is fully hidden when reset returns. A contextual result that
    // was showing is not reported as hidden.
    hideImmediately(false, false);
}

// Prepares the anchor and shows nothing; a show member has to follow. The reset comes first
// because it would clear the anchor. With a rectangle the hidden panel is also positioned in
// advance; without one only the strategy for the active screen is stored.
void VoiceOverlayHostController::showPreparing(const std::optional<ScreenRect>& anchorRect) {
    reset();
    if (!anchorRect) {
        const auto active = currentActiveScreenDescriptor();
        currentAnchorStrategy_ = OverlayAnchorStrategy::screenBottom(active ? std::optional(active->id) : std::nullopt);
        store_->updateState([&](OverlayVisualState& state) { state.anchorStrategy = currentAnchorStrategy_; });
        return;
    }
    currentAnchorRect_ = finiteRect(*anchorRect);
    currentAnchorStrategy_ = OverlayAnchorStrategy::anchoredRect(*currentAnchorRect_);
    store_->updateState([&](OverlayVisualState& state) { state.anchorStrategy = currentAnchorStrategy_; });
    positionPanel(false);
}

void VoiceOverlayHostController::setOnContextualResultHidden(std::function<void()> callback) {
    onContextualResultHidden_ = std::move(callback);
}

} // namespace kestrova
