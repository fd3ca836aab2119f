// Frames of a drawing that changes over time, drawn one after another for a panel that shows them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova::drawing {

// Draws each frame into one of a few buffers that come back once every holder of a frame has let it go (on
// whatever thread that is), so no frame is written while another thread still reads it, and a frame is not a fresh
// zeroed image. A frame whose drawing can differ from the last one's only within a box (`changedPixels`) starts from
// a buffer brought up to the last frame's pixels, copying only the boxes of the frames drawn since that buffer
// held one (each once), less its own box, which it clears and draws again; the pixels are those of the frame drawn
// whole. One thread draws.
class FrameSequence {
public:
    struct Frame {
        std::shared_ptr<Image> image;
        // Where the frame can differ from the one drawn before it; none for a frame drawn whole.
        std::optional<PixelBounds> changed;
    };

    FrameSequence();
    ~FrameSequence();
    FrameSequence(const FrameSequence&) = delete;
    FrameSequence& operator=(const FrameSequence&) = delete;

    // The frame of `drawing` on a target of `size` points at `scale`. `before` is the drawing of the last frame this
    // sequence drew (none draws whole).
    Frame draw(const Node& drawing, const Node* before, Size size, double scale, RenderCache& cache);

    struct Buffers;

private:
    std::shared_ptr<Buffers> buffers_;
    std::shared_ptr<const Image> lastFrame_;
    std::int64_t lastFrameNumber_ = 0;
    // Where each of the last frames differs from the one before it (the whole frame for one drawn whole), newest
    // last, ending with the last frame's.
    std::deque<PixelBounds> recentChanges_;
};

}  // namespace kestrova::drawing
