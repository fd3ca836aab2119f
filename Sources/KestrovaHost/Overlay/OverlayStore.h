// The hosted overlay's observable state. The overlay controller is its only writer; the view tree subscribes and
// reads it again on every change. An assignment that changes nothing notifies nobody, and any number of changes
// inside one batch notify once, after the batch. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "KestrovaCore/Overlay/OverlayVisualState.h"

namespace kestrova {

class OverlayStore {
public:
    // `animated`: some change of the notification asked the view tree to animate it.
    using Observer = std::function<void(bool animated)>;
    using SubscriptionID = std::uint64_t;

    const OverlayVisualState& state() const { return state_; }
    ScreenSize visualSize() const { return visualSize_; }
    ScreenSize hostSize() const { return hostSize_; }
    std::int64_t batchDepth() const { return batchDepth_; }
    bool hasPendingChange() const { return hasPendingChange_; }

    void setState(OverlayVisualState state);
    // Applies `change` to a copy of the state and assigns the copy.
    void updateState(const std::function<void(OverlayVisualState&)>& change);
    void setVisualSize(ScreenSize size, bool animated = false);
    void setHostSize(ScreenSize size);

    // Runs `body`; its assignments send at most one notification, after the outermost batch ends.
    void performBatch(const std::function<void()>& body);

    SubscriptionID subscribe(Observer observer);
    void unsubscribe(SubscriptionID id);

private:
    void changed(bool animated);

    OverlayVisualState state_;
    ScreenSize visualSize_ = VoiceWaveformDisplayPolicy::compactPanelSize;
    ScreenSize hostSize_ = VoiceWaveformDisplayPolicy::stageSize;
    std::int64_t batchDepth_ = 0;
    bool hasPendingChange_ = false;
    bool pendingAnimated_ = false;
    std::map<SubscriptionID, Observer> observers_;
    SubscriptionID nextID_ = 1;
};

} // namespace kestrova
