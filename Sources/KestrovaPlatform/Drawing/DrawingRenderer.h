// Draws a node tree into an image at the image's scale (pixels per point).
#pragma once

#include <cstddef>
#include <memory>

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova::drawing {

// What drawing frame after frame keeps between frames, so a frame redraws only what changed: for each small image
// drawn as a tinted mask at one place under one clip (the waveform's dots), the coverage Cairo computed for it, so
// a later frame only blends the tint through it; a few laid-out texts; and, when the frame's root is a group drawn
// through a layer, that layer with all the root's children but the last, used while they stay the same and drawn
// again only within the rows where they change when that can be told (`changedPixels`). Drawing with a cache gives
// the same pixels as drawing without; an image is taken not to change while it is drawn from.
// It also keeps the blurred layers of groups drawn alike frame after frame (a glow along an outline of one size),
// so each is blurred once, and likewise the layers of groups that paint a shape with an angular gradient (the
// glow's faded edges), so each is drawn once; such a layer is composited from its box alone, and the glow's second
// blur of one outline starts from the layer its first drew. Bounded (a couple of thousand small entries, one layer
// as large as the target, a dozen blurred layers and the last unblurred one, each cut to the box its pixels lie in,
// and a few transparent layers lent to the blurs and to groups drawn within a region: a few megabytes at most); it
// holds the images and nodes it keeps until cleared. One thread at a time.
class RenderCache {
public:
    RenderCache();
    ~RenderCache();
    RenderCache(const RenderCache&) = delete;
    RenderCache& operator=(const RenderCache&) = delete;

    void clear();
    // Lets go of all but what a later drawing finds again at little cost in memory: the dots' coverages (each a few
    // dozen bytes), the laid-out texts, the clip's rows and the angular gradient's colours. The layers and buffers as
    // large as the target or a good part of it go (the kept root layer, the blurred and unblurred layers, the lent
    // layers, the scratch rows), and so do the shrunk images' pixels and the last frame's notes. For a cache kept
    // while nothing draws; the same pixels as with a new cache.
    void trimForIdle();
    // Coverages, layouts and the kept layer held now.
    std::size_t entryCount() const;

    struct Store;
    Store& store() { return *store_; }

private:
    std::unique_ptr<Store> store_;
};

// Draws over what the image holds (source-over). Non-finite numbers in the tree draw as 0.
void render(const Node& node, Image& target);
// The same pixels, reusing and filling the cache.
void render(const Node& node, Image& target, RenderCache& cache);
// Draws again only the pixels inside `region` (device pixels), from transparent, and leaves the others as the
// image holds them: inside it, the pixels `render` gives into a transparent image. With `changedPixels`
// (DrawingChanges.h), a frame that starts from the pixels of the one before redraws only what changed.
void renderRegion(const Node& node, Image& target, RenderCache& cache, const PixelBounds& region);

// Gaussian blur of premultiplied ARGB pixels in place (three box passes each way); sigma in pixels. Pixels
// outside the image count as transparent. Exposed for the renderer's tests.
void gaussianBlur(Image& image, double sigmaPixels);

}  // namespace kestrova::drawing
