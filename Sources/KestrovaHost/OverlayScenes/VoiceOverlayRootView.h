// The root of the hosted overlay's view tree: it observes the store, hands the store's state, visual size and
// host size to the one scene view at every change, and draws frames of the whole stage. Presses reach the host
// only through the five callbacks; the root never writes the store. The press... members are what the drawn
// buttons, links and transcript call (and what tests and the automation call); `click` finds the drawn control
// under a point. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaHost/Overlay/OverlayStore.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"
#include "KestrovaPlatform/Base/Memory.h"
#include "KestrovaPlatform/Drawing/DrawingFrames.h"
#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class VoiceOverlayRootView {
public:
    using Callbacks = OverlaySceneView::Callbacks;
    // `changed`: where the frame can differ from the one sent before it (pixels); none for a first frame or one
    // drawn whole.
    using FrameSink = std::function<void(std::shared_ptr<const drawing::Image> frame,
                                         std::optional<drawing::PixelBounds> changed)>;

    VoiceOverlayRootView(MainQueue& mainQueue, std::shared_ptr<OverlayStore> store,
                         std::shared_ptr<WaveformAnimationEngine> engine, Callbacks callbacks);
    ~VoiceOverlayRootView();
    VoiceOverlayRootView(const VoiceOverlayRootView&) = delete;
    VoiceOverlayRootView& operator=(const VoiceOverlayRootView&) = delete;

    const std::shared_ptr<OverlayStore>& store() const { return store_; }
    const std::shared_ptr<WaveformAnimationEngine>& engine() const { return engine_; }
    const OverlaySceneView& sceneView() const { return *sceneView_; }
    // How often the store announced a change (each announcement is one evaluation).
    std::int64_t redrawCount() const { return redrawCount_; }
    std::int64_t animatedRedrawCount() const { return animatedRedrawCount_; }

    // The whole stage (the store's host size) at the queue's current time, `scale` pixels per point.
    std::shared_ptr<drawing::Image> renderFrame(double scale = 2);
    // A click at a point of the stage (points, origin top left): the control drawn there, if any, acts.
    bool click(drawing::Point point);

    // While drawing, a frame goes to the sink every `interval` seconds, as long as `isVisible` says the stage is on
    // screen. Store changes while the timer runs are drawn at its next tick, however many came since the last one
    // (audio levels and transcript revisions arrive faster than frames); a change that finds the timer stopped
    // starts it and is drawn at once. A tick whose drawing is the same as the last frame sent (no animation moved,
    // nothing changed) sends nothing: the panel keeps showing those pixels. A frame whose drawing differs from the
    // last one only where some parts reach (the live waveform) comes with the box of pixels they reach, so the
    // panel compares and sends only that part. The interval timer runs only while the stage is visible, so a
    // hidden overlay costs no wakeups: the owner calls visibilityDidChange when it shows or hides the stage (a
    // store change or a tick that finds it hidden also brings the timer in line). A frame told in part is drawn
    // only within its box, over the pixels of the frame before (see drawing::FrameSequence).
    void startDrawing(FrameSink sink, std::function<bool()> isVisible, double scale = 2, double interval = 1.0 / 60);
    void stopDrawing();
    void visibilityDidChange();
    bool isDrawing() const { return sink_ != nullptr; }
    bool isDisplayLinkRunning() const { return displayLink_.isValid() && !displayLink_.isCancelled(); }
    // How often the interval timer fired (drawing or not).
    std::int64_t displayLinkTickCount() const { return displayLinkTickCount_; }
    // Frames handed to the sink, and ticks that sent none because the drawing had not changed.
    std::int64_t sentFrameCount() const { return sentFrameCount_; }
    std::int64_t unchangedFrameCount() const { return unchangedFrameCount_; }

    void pressRetry() const;
    void pressPermissionAction() const;
    void pressCopyResult() const;
    void openResultLink(const std::string& url) const;
    void reportTranscriptRevisionVisible(std::int64_t revision) const;

private:
    void evaluate();
    bool stageIsVisible() const;
    void drawIfVisible();
    // Draws the frame unless its drawing is the one last sent.
    void drawIfChanged();
    void drawFrame(bool evenIfUnchanged);
    void startDisplayLink();
    void stopDisplayLink();
    // The render cache while the display link runs, none otherwise.
    drawing::RenderCache* drawingCache();

    MainQueue& mainQueue_;
    std::shared_ptr<OverlayStore> store_;
    std::shared_ptr<WaveformAnimationEngine> engine_;
    Callbacks callbacks_;
    std::unique_ptr<OverlaySceneView> sceneView_;
    OverlayStore::SubscriptionID subscription_ = 0;
    std::int64_t redrawCount_ = 0;
    std::int64_t animatedRedrawCount_ = 0;
    FrameSink sink_;
    std::function<bool()> isVisible_;
    double scale_ = 2;
    double interval_ = 1.0 / 60;
    WorkItem displayLink_;
    std::shared_ptr<memory::FrameDrawingAllocations> frameAllocations_; // while the display link runs, and a while after
    std::optional<drawing::FrameSequence> frames_;                     // while the display link runs
    // Drawn through while the display link runs; between shows it keeps only its small entries.
    drawing::RenderCache renderCache_;
    std::int64_t displayLinkTickCount_ = 0;
    std::int64_t sentFrameCount_ = 0;
    std::int64_t unchangedFrameCount_ = 0;
    // The drawing of the last frame sent and the stage it was drawn for; reset whenever the timer starts, so a
    // show always sends its first frame.
    std::optional<drawing::Node> lastSentDrawing_;
    ScreenSize lastSentHostSize_;
    std::shared_ptr<VoiceOverlayRootView*> self_;
};

} // namespace kestrova
