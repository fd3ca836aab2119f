// Drawing the dot-grid waveform: the canvas paints the grid of the waveform display policy for one engine frame
// (glows first, with the screen blend, then the dots), clipped to the reveal; the visual slot gives it a strip
// 28 points high and lets the 56-point canvas overhang it so the glow has room.
#pragma once

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

// Every colour of the canvas is built in sRGB and composited without linearisation (what the drawing layer does).
struct WaveformCanvasRenderPolicy {
    enum class ColorMode { nonLinear, linear };
    static constexpr ColorMode colorMode = ColorMode::nonLinear;
    static constexpr const char* colorSpace = "sRGB";
};

struct WaveformCanvasView {
    static constexpr double canvasHeight = 56;

    // The canvas of size w x h at the origin for one frame of the engine.
    static drawing::Node draw(drawing::Size size, const WaveformAnimationEngine::Frame& frame,
                              const WaveformSignalSnapshot& snapshot);
};

struct WaveformVisualSlot {
    static constexpr double slotHeight = 28;

    // The canvas renderWidth x 56 centred on a renderWidth x 28 strip whose centre is `center`.
    static drawing::Node draw(drawing::Point center, double renderWidth, const WaveformAnimationEngine::Frame& frame,
                              const WaveformSignalSnapshot& snapshot);
};

} // namespace kestrova
