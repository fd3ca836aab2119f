/*
 * Counts the store's change announcements, with the animated ones also in a second counter, and
 * passes presses on to the callbacks given at construction. A callback left empty makes its press
 * do nothing.
 */
#include "KestrovaHost/Overlay/VoiceOverlayRootView.h"

namespace kestrova {

VoiceOverlayRootView::VoiceOverlayRootView(std::shared_ptr<OverlayStore> store,
                                           std::shared_ptr<WaveformAnimationEngine> engine, Callbacks callbacks)
    : store_(std::move(store)), engine_(std::move(engine)), callbacks_(std::move(callbacks)) {
    // The store keeps a handler that captures this, so the destructor has to unsubscribe;
    // otherwise a later change would write to counters that no longer exist.
    subscription_ = store_->subscribe([this](bool animated) {
        ++redrawCount_;
        if (animated) ++animatedRedrawCount_;
    });
}

VoiceOverlayRootView::~VoiceOverlayRootView() { store_->unsubscribe(subscription_); }

void VoiceOverlayRootView::pressRetry() const {
    if (callbacks_.onRetry) callbacks_.onRetry();
}
void VoiceOverlayRootView::pressPermissionAction() const {
    if (callbacks_.onPermissionAction) callbacks_.onPermissionAction();
}
void VoiceOverlayRootView::pressCopyResult() const {
    if (callbacks_.onCopyResult) callbacks_.onCopyResult();
}
void VoiceOverlayRootView::openResultLink(const std::string& url) const {
    if (callbacks_.onOpenResultLink) callbacks_.onOpenResultLink(url);
}
void VoiceOverlayRootView::reportTranscriptRevisionVisible(std::int64_t revision) const {
    if (callbacks_.onTranscriptRevisionVisible) callbacks_.onTranscriptRevisionVisible(revision);
}

} // namespace kestrova
