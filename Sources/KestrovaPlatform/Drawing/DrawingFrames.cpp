#include "KestrovaPlatform/Drawing/DrawingFrames.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingChanges.h"

namespace kestrova::drawing {

namespace {
// Boxes of recent frames remembered to bring a buffer up to date; a buffer older than that is copied whole.
constexpr std::size_t rememberedChanges = 8;

// Copies a box of pixels from an image of the same size but for the pixels of `redrawn` (none when empty), which
// the frame clears and draws again whatever they held: the box's rows above and below it, and beside it.
void copyPixelsAround(Image& image, const Image& source, const PixelBounds& box, const PixelBounds& redrawn) {
    const int left = std::max(box.x, redrawn.x);
    const int top = std::max(box.y, redrawn.y);
    const int right = std::min(box.x + box.width, redrawn.x + redrawn.width);
    const int bottom = std::min(box.y + box.height, redrawn.y + redrawn.height);
    if (left >= right || top >= bottom) {
        image.copyPixels(source, box);
        return;
    }
    image.copyPixels(source, {box.x, box.y, box.width, top - box.y});
    image.copyPixels(source, {box.x, bottom, box.width, box.y + box.height - bottom});
    image.copyPixels(source, {box.x, top, left - box.x, bottom - top});
    image.copyPixels(source, {right, top, box.x + box.width - right, bottom - top});
}
}  // namespace

// Buffers of frames no one holds any more, each with the number of the frame whose pixels it still holds. A
// frame's buffer comes back here when its last holder lets go, so it is never written while another thread reads
// it; the lock orders that holder's last reads before the next writes.
struct FrameSequence::Buffers {
    static constexpr std::size_t maximumKept = 3;
    struct Kept {
        std::unique_ptr<Image> image;
        std::int64_t frameNumber = 0;
    };
    std::mutex mutex;
    std::vector<Kept> kept;

    // The kept buffer of this size that holds the newest frame, if any.
    std::optional<Kept> take(const PixelBounds& whole, double scale) {
        const std::lock_guard lock(mutex);
        auto best = kept.end();
        for (auto entry = kept.begin(); entry != kept.end(); ++entry) {
            if (entry->image->pixelWidth() == whole.width && entry->image->pixelHeight() == whole.height &&
                entry->image->scale() == scale && (best == kept.end() || entry->frameNumber > best->frameNumber)) {
                best = entry;
            }
        }
        if (best == kept.end()) return std::nullopt;
        Kept taken = std::move(*best);
        kept.erase(best);
        return taken;
    }

    void giveBack(std::unique_ptr<Image> image, std::int64_t frameNumber) {
        const std::lock_guard lock(mutex);
        if (kept.size() >= maximumKept) {
            kept.erase(std::min_element(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
                return a.frameNumber < b.frameNumber;
            }));
        }
        kept.push_back({std::move(image), frameNumber});
    }
};

FrameSequence::FrameSequence() : buffers_(std::make_shared<Buffers>()) {}

// Frames still held go back to the buffers, which go with the last of them.
FrameSequence::~FrameSequence() = default;

FrameSequence::Frame FrameSequence::draw(const Node& drawing, const Node* before, Size size, double scale,
                                         RenderCache& cache) {
    const PixelBounds whole = Image::pixelBounds(size, scale);
    std::optional<PixelBounds> changed;
    if (before && lastFrame_ && lastFrame_->pixelWidth() == whole.width &&
        lastFrame_->pixelHeight() == whole.height && lastFrame_->scale() == scale) {
        const PixelBounds box = changedPixels(*before, drawing, scale, whole.width, whole.height);
        if (!(box == whole)) changed = box;
    }
    std::optional<Buffers::Kept> buffer = buffers_->take(whole, scale);
    if (changed && buffer) {
        // The buffer holds an earlier frame; the last frame differs from it only within the boxes of the frames
        // after it. Within this frame's box the drawing clears every pixel and draws it again (the ring it draws
        // beyond the box goes back as the buffer held it), so only the pixels around it are copied, and a box
        // repeated (the waveform's, frame after frame) once.
        const PixelBounds redrawn = changed->width > 0 && changed->height > 0 ? *changed : PixelBounds{};
        const std::int64_t behind = lastFrameNumber_ - buffer->frameNumber;
        const bool remembered = behind > 0 && static_cast<std::size_t>(behind) <= recentChanges_.size();
        std::int64_t area = 0;
        if (remembered) {
            for (auto box = recentChanges_.end() - behind; box != recentChanges_.end(); ++box) {
                area += static_cast<std::int64_t>(box->width) * box->height;
            }
        }
        if (!remembered || area >= static_cast<std::int64_t>(whole.width) * whole.height) {
            copyPixelsAround(*buffer->image, *lastFrame_, whole, redrawn);
        } else {
            const auto first = recentChanges_.end() - behind;
            for (auto box = first; box != recentChanges_.end(); ++box) {
                if (std::find(first, box, *box) == box) copyPixelsAround(*buffer->image, *lastFrame_, *box, redrawn);
            }
        }
    } else if (changed) {
        buffer = Buffers::Kept{std::make_unique<Image>(*lastFrame_), 0};
    } else if (buffer) {
        buffer->image->clear();
    } else {
        buffer = Buffers::Kept{std::make_unique<Image>(whole.width, whole.height, scale), 0};
    }
    if (!changed) {
        render(drawing, *buffer->image, cache);
    } else if (changed->width > 0 && changed->height > 0) {
        renderRegion(drawing, *buffer->image, cache, *changed);
    }
    const std::int64_t frameNumber = ++lastFrameNumber_;
    std::shared_ptr<Image> image(buffer->image.release(), [buffers = buffers_, frameNumber](Image* released) {
        buffers->giveBack(std::unique_ptr<Image>(released), frameNumber);
    });
    recentChanges_.push_back(changed.value_or(whole));
    if (recentChanges_.size() > rememberedChanges) recentChanges_.pop_front();
    lastFrame_ = image;
    return {std::move(image), changed};
}

}  // namespace kestrova::drawing
