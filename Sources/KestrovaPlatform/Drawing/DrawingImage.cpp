/*
 * Builds, reads, copies and encodes the pixel storage that frames are drawn into. Point sizes
 * become pixel counts through pixelsFor and validScale, which the point constructor and
 * pixelBounds share, so FrameSequence::draw can match a wanted size against existing buffers
 * without allocating one. The pixel queries and copyPixels clip the boxes they are given to the
 * image. PNG output and input both wrap the pixel vector in a temporary Cairo surface, which
 * borrows that memory and is destroyed before the method returns.
 */
#include "KestrovaPlatform/Drawing/DrawingImage.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova::drawing {

namespace {

// Keeps one image far below what would overflow a 32-bit stride: 16,384 pixels a side is plenty for a panel.
constexpr int maximumSide = 16384;

// The 1e-9 absorbs floating-point error that would add a pixel: 100 points at scale 1.1 multiply
// to 110.00000000000001, which ceil alone would make 111, but here gives 110. A real fraction
// still rounds up, 100.2 to 101.
int pixelsFor(double points, double scale) {
    const double pixels = std::ceil(points * scale - 1e-9);
    if (!std::isfinite(pixels) || pixels <= 0) {
        return 0;
    }
    // Limited while still a double, because converting a double beyond the range of int is
    // undefined.
    return static_cast<int>(std::min<double>(pixels, maximumSide));
}

double validScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Cairo hands over the PNG in pieces; `closure` is the string that pngData passes, and the pieces
// are appended in the order they come.
cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Image::Image(Size pointSize, double scale)
    : Image(pixelsFor(pointSize.width, validScale(scale)), pixelsFor(pointSize.height, validScale(scale)), scale) {}

Image::Image(int pixelWidth, int pixelHeight, double scale)
    : width_(std::clamp(pixelWidth, 0, maximumSide)),
      height_(std::clamp(pixelHeight, 0, maximumSide)),
      scale_(validScale(scale)) {
    // One side of zero empties both, so a 0 by 50 request ends as 0 by 0, matching the empty box
    // that pixelBounds returns for it.
    if (width_ == 0 || height_ == 0) {
        width_ = 0;
        height_ = 0;
    }
    // Zero is fully transparent in premultiplied form. At the largest size this is 268,435,456
    // pixels, or 1 GiB.
    pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0);
}

PixelBounds Image::pixelBounds(Size pointSize, double scale) {
    const int width = pixelsFor(pointSize.width, validScale(scale));
    const int height = pixelsFor(pointSize.height, validScale(scale));
    if (width == 0 || height == 0) return {};
    return {0, 0, width, height};
}

Color Image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return Color{0, 0, 0, 0};
    }
    const std::uint32_t value = pixels_[static_cast<std::size_t>(y) * width_ + x];
    const double alpha = static_cast<double>((value >> 24) & 0xff) / 255.0;
    // Returns before the division by alpha below.
    if (alpha == 0) {
        return Color{0, 0, 0, 0};
    }
    // Dividing by alpha undoes the premultiplication: 0x80400000 has alpha 128/255 and stored red
    // 64/255, so red comes out as 0.5. The limit of 1 catches a channel stored larger than its
    // alpha.
    const auto channel = [&](int shift) { return static_cast<double>((value >> shift) & 0xff) / 255.0 / alpha; };
    return Color{std::min(channel(16), 1.0), std::min(channel(8), 1.0), std::min(channel(0), 1.0), alpha};
}

// Scans the clipped region row by row, widening the box at each pixel strictly above the
// threshold. With the default 0.02, an alpha byte of 5 (0.0196) is passed over and 6 (0.0235)
// counts.
std::optional<PixelBounds> Image::drawnBounds(double alphaThreshold, std::optional<PixelBounds> region) const {
    const PixelBounds area = region.value_or(PixelBounds{0, 0, width_, height_});
    const int x0 = std::max(area.x, 0);
    const int y0 = std::max(area.y, 0);
    const int x1 = std::min(area.x + area.width, width_);
    const int y1 = std::min(area.y + area.height, height_);
    int minX = std::numeric_limits<int>::max();
    int minY = std::numeric_limits<int>::max();
    int maxX = -1;
    int maxY = -1;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (pixel(x, y).alpha > alphaThreshold) {
                minX = std::min(minX, x);
                minY = std::min(minY, y);
                maxX = std::max(maxX, x);
                maxY = std::max(maxY, y);
            }
        }
    }
    if (maxX < 0) {
        return std::nullopt;
    }
    // Both ends are inclusive, hence the added 1: columns 3 to 7 give a width of 5.
    return PixelBounds{minX, minY, maxX - minX + 1, maxY - minY + 1};
}

int Image::countDrawnPixels(PixelBounds region, double alphaThreshold) const {
    int count = 0;
    for (int y = std::max(region.y, 0); y < std::min(region.y + region.height, height_); ++y) {
        for (int x = std::max(region.x, 0); x < std::min(region.x + region.width, width_); ++x) {
            if (pixel(x, y).alpha > alphaThreshold) {
                ++count;
            }
        }
    }
    return count;
}

// Keeps the allocation, size and scale, which lets a returned frame buffer be reused for a frame
// drawn whole.
void Image::clear() { std::fill(pixels_.begin(), pixels_.end(), 0u); }

// Only the pixel sizes must agree, since one row offset serves both images; the scales are not
// compared. The check throws before a pixel is written.
void Image::copyPixels(const Image& source, const PixelBounds& box) {
    if (source.width_ != width_ || source.height_ != height_) {
        throw std::invalid_argument("pixels are copied only between images of one size");
    }
    const int left = std::max(box.x, 0);
    const int top = std::max(box.y, 0);
    const int right = std::min(box.x + box.width, width_);
    const int bottom = std::min(box.y + box.height, height_);
    for (int y = top; y < bottom; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
        std::copy(source.pixels_.begin() + static_cast<std::ptrdiff_t>(row + left),
                  source.pixels_.begin() + static_cast<std::ptrdiff_t>(row + right),
                  pixels_.begin() + static_cast<std::ptrdiff_t>(row + left));
    }
}

std::string Image::pngData() const {
    if (isEmpty()) {
        throw std::runtime_error("an empty image has no PNG form");
    }
    // Cairo only reads the pixels here; the cast does not let it write.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels_.data())), CAIRO_FORMAT_ARGB32, width_,
        height_, strideBytes());
    std::string bytes;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendToString, &bytes);
    // Destroyed before the status is examined, so the throwing path releases the surface too.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("PNG encoding failed: ") + cairo_status_to_string(status));
    }
    return bytes;
}

std::shared_ptr<Image> Image::readPNG(const std::filesystem::path& path, double scale) {
    std::error_code error;
    // The error_code overload turns a failed lookup into false instead of an exception.
    if (!std::filesystem::is_regular_file(path, error)) return nullptr;
    cairo_surface_t* loaded = cairo_image_surface_create_from_png(path.c_str());
    // Cairo reports a failed load through an error surface, not a null pointer.
    if (cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(loaded);
        return nullptr;
    }
    const int width = cairo_image_surface_get_width(loaded);
    const int height = cairo_image_surface_get_height(loaded);
    auto image = std::make_shared<Image>(width, height, scale);
    // The constructor clamps each side, so a PNG 20,000 pixels wide would get an image of 16,384;
    // the mismatch refuses it rather than cropping it.
    if (image->isEmpty() || image->pixelWidth() != width || image->pixelHeight() != height) {
        cairo_surface_destroy(loaded);
        return nullptr;
    }
    // Copied through Cairo, which converts any PNG format (RGB24, A8, ...) into premultiplied ARGB32.
    cairo_surface_t* target = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image->data()),
                                                                  CAIRO_FORMAT_ARGB32, width, height,
                                                                  image->strideBytes());
    cairo_t* context = cairo_create(target);
    cairo_set_source_surface(context, loaded, 0, 0);
    // Replaces the target's pixels outright, alpha included, instead of blending over them.
    cairo_set_operator(context, CAIRO_OPERATOR_SOURCE);
    cairo_paint(context);
    cairo_destroy(context);
    // Finishes pending drawing into the image's own memory before the surface is let go.
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    cairo_surface_destroy(loaded);
    return image;
}

void Image::writePNG(const std::filesystem::path& path) const {
    // The PNG is encoded in full before the file function is called, so an encoding failure throws
    // without touching the file.
    filesystem::writeFileAtomically(path, pngData(), std::filesystem::perms(0644));
}

}  // namespace kestrova::drawing
