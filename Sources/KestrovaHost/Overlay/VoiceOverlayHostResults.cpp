// The two scenes that wait for the user: the contextual result (copy, links) and the missing-permission notice,
// both dismissed by a click outside them once they became interactive.
#include "KestrovaCore/Overlay/OverlayLinkDetector.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"

namespace kestrova {

// Replaces the current scene with a result. The store is filled and the size computed before the
// panel is shown, so it does not appear with the former scene's size. The handoff to interactive
// mode is scheduled last.
void VoiceOverlayHostController::showContextualResult(const std::string& text,
                                                      const std::optional<ScreenRect>& anchorRect) {
    runShowPrelude();
    currentAnchorStrategy_ = resolvedStaticAnchorStrategy(anchorRect);
    // Trimmed once, so that link detection, layout, the shown transcript and a later copy work on
    // the same text.
    const std::string answer = text::trimmed(text);
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            state.anchorStrategy = currentAnchorStrategy_;
            state.scene = OverlayScene::contextualResult;
            state.result = OverlayResultModel{answer, OverlayLinkDetector::detectLinks(answer), false};
            clearModelsExcept(state, OverlayScene::contextualResult);
            state.transcriptLayout = OverlayTranscriptSizingPolicy::layout(
                answer, VoiceWaveformDisplayPolicy::transcriptLayoutWidth, 0,
                VoiceWaveformDisplayPolicy::maximumResultTextHeight, *textMeasurer_);
            RealtimeTranscriptSnapshot snapshot;
            snapshot.committedText = answer;
            snapshot.displayMode = RealtimeTranscriptSnapshot::DisplayMode::resultText;
            snapshot.preferredMaxLinesBeforeOverflow = 5;
            state.transcript = snapshot;
        });
        // Must follow the state update, because the size is read from the scene and layout just
        // stored.
        updateVisualSize(true, true);
    });
    showPanelIfNeeded();
    scheduleInteractiveHandoff(OverlayScene::contextualResult);
    emitOverlayEvent("showContextualResult");
}

// Takes the same steps as showContextualResult(), but with no anchor of its own, so the place is
// derived from the strategy in force.
void VoiceOverlayHostController::showPermissionNotice(const VoicePermissionGuidance& guidance) {
    runShowPrelude();
    currentAnchorStrategy_ = resolvedStaticAnchorStrategy(std::nullopt);
    const auto weak = weakSelf();
    // Opens the Accessibility pane whatever guidance was shown.
    permissionNoticeAction_ = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->openAccessibilitySettings_();
        self->hideImmediately(false, true);
    };
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            state.anchorStrategy = currentAnchorStrategy_;
            state.scene = OverlayScene::permissionNotice;
            state.permissionNotice =
                OverlayPermissionNoticeModel{guidance.noticeTitle, guidance.explanation, guidance.actionTitle};
            clearModelsExcept(state, OverlayScene::permissionNotice);
            deactivateWaveform(state, true);
        });
        updateVisualSize(true, true);
    });
    showPanelIfNeeded();
    scheduleInteractiveHandoff(OverlayScene::permissionNotice);
    emitOverlayEvent("showPermissionNotice");
}

// Watches for mouse presses in both scopes with one handler. The handler ignores the reported
// point and posts to the main queue, where the pointer is read again and the scene is checked.
void VoiceOverlayHostController::installOutsideClickMonitor() {
    const auto weak = weakSelf();
    MainQueue* queue = &mainQueue_;
    // A click is handled after the main queue's pending work; by then a newer show or hide may have replaced the
    // scene these monitors were installed for, and that scene is not dismissed by a click it never saw.
    const auto generation = panelTransitionGeneration_;
    auto onClick = [weak, queue, generation](ScreenPoint) {
        queue->post([weak, generation] {
            auto self = weak.lock();
            if (self && self->panelTransitionGeneration_ == generation) self->hideDismissibleOverlayIfMouseIsOutside();
        });
    };
    outsideClickGlobalMonitor_ = display_->addMouseDownMonitor(MouseMonitorScope::global, onClick);
    outsideClickLocalMonitor_ = display_->addMouseDownMonitor(MouseMonitorScope::local, onClick);
}

// Does nothing when no monitor is installed. Resetting the ids keeps a second call from removing
// the same monitor twice.
void VoiceOverlayHostController::removeOutsideClickMonitor() {
    if (outsideClickGlobalMonitor_) display_->removeMouseDownMonitor(*outsideClickGlobalMonitor_);
    if (outsideClickLocalMonitor_) display_->removeMouseDownMonitor(*outsideClickLocalMonitor_);
    outsideClickGlobalMonitor_.reset();
    outsideClickLocalMonitor_.reset();
}

// Only the result and the notice can be dismissed this way; in other scenes the click is ignored.
// The two differ in the first argument given to hideImmediately(): true for a result, false for a
// notice.
void VoiceOverlayHostController::hideDismissibleOverlayIfMouseIsOutside() {
    bool notify;
    switch (store_->state().scene) {
    case OverlayScene::contextualResult: notify = true; break;
    case OverlayScene::permissionNotice: notify = false; break;
    default: return;
    }
    if (!isVisible()) return;
    const ScreenPoint mouse = finitePoint(mouseLocationProvider_());
    const ScreenRect frame = panel_->frame();
    // In interactive mode positionPanel() has already cut the window down to the visible surface.
    // Otherwise the window is the larger stage, and a click on its empty part must count as
    // outside.
    const ScreenRect hit = currentWindowMode_ == OverlayWindowMode::interactiveVisualBounds
                               ? frame
                               : OverlayPlacementPolicy::visibleSurface(frame, currentVisualSize_);
    if (!hit.contains(mouse)) hideImmediately(notify, true);
}

// Copies the result and marks it as confirmed for copyConfirmationDuration.
void VoiceOverlayHostController::copyResultToPasteboard() {
    const auto& result = store_->state().result;
    if (!result || result->text.empty()) return;
    // A copy the pasteboard refused shows no confirmation.
    if (!copyTextToPasteboard_ || !copyTextToPasteboard_(result->text)) return;
    // Without this, the timer of an earlier copy would end the new confirmation too soon.
    cancelWorkItem(copyFeedbackTask_);
    store_->updateState([](OverlayVisualState& state) {
        if (state.result) state.result->isCopyConfirmed = true;
    });
    const auto weak = weakSelf();
    copyFeedbackTask_ = mainQueue_.postAfter(copyConfirmationDuration, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->copyFeedbackTask_ = WorkItem();
        self->store_->updateState([](OverlayVisualState& state) {
            // Another scene may have removed the result while the timer ran, so it is checked
            // again.
            if (state.result) state.result->isCopyConfirmed = false;
        });
    });
}

void VoiceOverlayHostController::openResultLink(const std::string& url) {
    // Only web and mail links open; anything else a result carries stays text.
    if (!OverlayLinkDetector::isOpenableURL(url)) return;
    openResultURL_(url);
}

} // namespace kestrova
