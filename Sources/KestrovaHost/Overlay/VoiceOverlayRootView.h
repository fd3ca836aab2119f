// The root of the hosted overlay's view tree: it observes the store and the waveform engine, redraws on every
// store change and reports the user's presses through five callbacks. It never writes the store. The press...
// members are what the drawn buttons, links and transcript call (and what tests and the automation call).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KestrovaHost/Overlay/OverlayStore.h"
#include "KestrovaHost/Overlay/WaveformAnimationEngine.h"

namespace kestrova {

class VoiceOverlayRootView {
public:
    struct Callbacks {
        std::function<void()> onRetry;
        std::function<void()> onPermissionAction;
        std::function<void()> onCopyResult;
        std::function<void(const std::string& url)> onOpenResultLink;
        std::function<void(std::int64_t revision)> onTranscriptRevisionVisible;
    };

    VoiceOverlayRootView(std::shared_ptr<OverlayStore> store, std::shared_ptr<WaveformAnimationEngine> engine,
                         Callbacks callbacks);
    ~VoiceOverlayRootView();
    VoiceOverlayRootView(const VoiceOverlayRootView&) = delete;
    VoiceOverlayRootView& operator=(const VoiceOverlayRootView&) = delete;

    const std::shared_ptr<OverlayStore>& store() const { return store_; }
    const std::shared_ptr<WaveformAnimationEngine>& engine() const { return engine_; }
    // How often the store announced a change (each announcement is one redraw).
    std::int64_t redrawCount() const { return redrawCount_; }
    std::int64_t animatedRedrawCount() const { return animatedRedrawCount_; }

    void pressRetry() const;
    void pressPermissionAction() const;
    void pressCopyResult() const;
    void openResultLink(const std::string& url) const;
    void reportTranscriptRevisionVisible(std::int64_t revision) const;

private:
    std::shared_ptr<OverlayStore> store_;
    std::shared_ptr<WaveformAnimationEngine> engine_;
    Callbacks callbacks_;
    OverlayStore::SubscriptionID subscription_ = 0;
    std::int64_t redrawCount_ = 0;
    std::int64_t animatedRedrawCount_ = 0;
};

} // namespace kestrova
