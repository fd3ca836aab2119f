/*
 * Holds the overlay's state and tells subscribers when it changes. The setters drop equal values
 * and pass real changes to changed(), which notifies at once or, inside a batch, leaves a pending
 * mark for performBatch() to deliver.
 */
#include "KestrovaHost/Overlay/OverlayStore.h"

#include <vector>

namespace kestrova {

void OverlayStore::setState(OverlayVisualState state) {
    if (state == state_) return;
    state_ = std::move(state);
    changed(false);
}

void OverlayStore::updateState(const std::function<void(OverlayVisualState&)>& change) {
    OverlayVisualState copy = state_;
    change(copy);
    setState(std::move(copy));
}

void OverlayStore::setVisualSize(ScreenSize size, bool animated) {
    if (size == visualSize_) return;
    visualSize_ = size;
    changed(animated);
}

void OverlayStore::setHostSize(ScreenSize size) {
    if (size == hostSize_) return;
    hostSize_ = size;
    changed(false);
}

void OverlayStore::performBatch(const std::function<void()>& body) {
    ++batchDepth_;
    try {
        body();
    } catch (...) {
        // The depth must come back down on an exception too, or later changes would be held back
        // for good.
        --batchDepth_;
        throw;
    }
    --batchDepth_;
    // Passing false loses nothing: changed() combines it with the animated wish collected during
    // the batch.
    if (batchDepth_ == 0 && hasPendingChange_) changed(false);
}

void OverlayStore::changed(bool animated) {
    hasPendingChange_ = true;
    pendingAnimated_ = pendingAnimated_ || animated;
    if (batchDepth_ > 0) return;
    const bool notifyAnimated = pendingAnimated_;
    // Cleared before the observers run, so a change made by an observer counts as a new one.
    hasPendingChange_ = false;
    pendingAnimated_ = false;
    // An observer may unsubscribe while being told; tell the ones subscribed now.
    std::vector<Observer> observers;
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
    for (const auto& observer : observers) observer(notifyAnimated);
}

OverlayStore::SubscriptionID OverlayStore::subscribe(Observer observer) {
    const auto id = nextID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void OverlayStore::unsubscribe(SubscriptionID id) { observers_.erase(id); }

} // namespace kestrova
