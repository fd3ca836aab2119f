// The renderer blends some images itself (images screened one image pixel onto one device pixel, and tinted masks
// through the coverage a render cache keeps); these tests hold it to Cairo drawing the same image straight into
// the target, byte for byte, over backgrounds of all sorts of pixel values, and the cache to drawing afresh.
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/Drawing/DrawingSprites.h"
#include "KestrovaPlatform/Drawing/Internal/BilinearEnlargement.h"
#include "KestrovaPlatform/Drawing/Internal/ConicAngles.h"
#include "KestrovaPlatform/Drawing/Internal/HalfSizeFilter.h"
#include "KestrovaPlatform/Drawing/Internal/LayerBlur.h"
#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"
#include "CairoReference.h"
#include "Support/MaskRunImages.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::drawing {
namespace {

// Premultiplied pixels from a fixed sequence: every alpha, colours up to it, and some fully transparent ones.
void fillWithNoise(Image& image, std::uint32_t seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int i = 0; i < image.pixelWidth() * image.pixelHeight(); ++i) {
        const std::uint32_t alpha = next() % 5 == 0 ? 0 : next() % 256;
        std::uint32_t pixel = alpha << 24;
        for (int shift = 0; shift < 24; shift += 8) {
            pixel |= (alpha == 0 ? 0 : next() % (alpha + 1)) << shift;
        }
        image.data()[i] = pixel;
    }
}

Node clipped(const ImageNode& node, const std::optional<Rect>& clip) {
    GroupNode group;
    group.clip = clip ? std::optional<Shape>(Shape::rectangle(*clip)) : std::nullopt;
    group.children.push_back(node);
    return group;
}

// A cell of dots as the transcript draws one: six white dots at 2x, shown in half as many device pixels.
std::shared_ptr<Image> cellOfSixDots() {
    auto cell = std::make_shared<Image>(Size{8, 17}, 2);
    GroupNode dots;
    for (const double y : {3.4, 8.5, 13.6}) {
        dots.children.push_back(FillNode{Shape::ellipse({1.76 - 1.2, y - 1.2, 2.4, 2.4}), Color::white(0.94)});
        dots.children.push_back(FillNode{Shape::ellipse({6.24 - 1.2, y - 1.2, 2.4, 2.4}), Color::white(0.94)});
    }
    render(dots, *cell);
    return cell;
}

int differingPixels(const Image& a, const Image& b) {
    int count = 0;
    for (int i = 0; i < a.pixelWidth() * a.pixelHeight(); ++i) {
        count += a.data()[i] != b.data()[i] ? 1 : 0;
    }
    return count;
}

// A byte of the source screened onto one of the target (and a pixel, byte by byte), the source first multiplied by
// the mask, as pixman rounds each step.
std::uint8_t screenedByte(std::uint8_t source, std::uint8_t target, std::uint8_t mask) {
    std::uint32_t faded = source;
    if (mask != 0xff) {
        const std::uint32_t m = source * mask + 0x80u;
        faded = (m + (m >> 8)) >> 8;
    }
    const std::uint32_t t = (255 - faded) * (255u - target) + 0x80u;
    return static_cast<std::uint8_t>(255 - ((t + (t >> 8)) >> 8));
}

std::uint32_t screenedPixel(std::uint32_t source, std::uint32_t target, std::uint8_t mask) {
    std::uint32_t blended = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        blended |= static_cast<std::uint32_t>(screenedByte(static_cast<std::uint8_t>(source >> shift),
                                                           static_cast<std::uint8_t>(target >> shift), mask))
                   << shift;
    }
    return blended;
}

TEST(DrawingRendererExactnessTest, ImagesScreenedOneToOneMatchCairo) {
    struct Case {
        const char* name;
        double scale;
        Point origin;
        double opacity;
        std::optional<Rect> clip;
    };
    const Case cases[] = {
        {"opaque on whole pixels", 2, {3, 2.5}, 1, std::nullopt},
        {"faded", 2, {3, 2.5}, 0.55, std::nullopt},
        {"faint", 1, {4, 3}, 0.004, std::nullopt},
        {"below Cairo's least opacity", 1, {4, 3}, 0.000005, std::nullopt},
        {"all but opaque", 1, {4, 3}, 0.998, std::nullopt},
        {"half a step under opaque", 1, {4, 3}, 0.99607, std::nullopt},
        {"no opacity", 2, {3, 2.5}, 0, std::nullopt},
        // 16-bit values just under and over a step of the 8-bit one, where rounding decides.
        {"a hair under a step", 1, {4, 3}, (128 * 256 - 0.3) / 65535, std::nullopt},
        {"a hair over a step", 1, {4, 3}, (128 * 256 + 0.3) / 65535, std::nullopt},
        {"under a clip of whole pixels", 2, {3, 2.5}, 0.7, Rect{5, 4, 10.5, 6}},
        {"under a clip between pixels", 2, {3, 2.5}, 0.7, Rect{5.2, 4, 10.3, 6.1}},
        {"partly outside the target", 1, {-6, 20}, 0.8, std::nullopt},
        {"between pixels (Cairo draws it)", 2, {3.1, 2.5}, 0.8, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<Image>(Size{18, 11}, c.scale);
        fillWithNoise(*source, 7);
        const ImageNode node{source, {c.origin.x, c.origin.y, 18, 11}, c.opacity, BlendMode::screen, std::nullopt};
        Image actual(Size{26, 24}, c.scale);
        fillWithNoise(actual, 11);
        Image expected = actual;
        render(clipped(node, c.clip), actual);
        drawWithCairo(expected, node, c.clip);
        EXPECT_EQ(differingPixels(actual, expected), 0);
    }
    // Rows of every length up to a few runs of eight pixels, so that each length of a row's last pixels is blended
    // after none, one and two runs.
    for (int width = 1; width <= 21; ++width) {
        for (const double opacity : {1.0, 0.55, 0.004}) {
            SCOPED_TRACE("rows " + std::to_string(width) + " pixels long at opacity " + std::to_string(opacity));
            auto source = std::make_shared<Image>(Size{static_cast<double>(width), 3}, 1);
            fillWithNoise(*source, 5 + static_cast<std::uint32_t>(width));
            const ImageNode node{source, {2, 1, static_cast<double>(width), 3}, opacity, BlendMode::screen,
                                 std::nullopt};
            Image actual(Size{18, 6}, 1);
            fillWithNoise(actual, 13);
            Image expected = actual;
            render(clipped(node, Rect{0, 0, 18, 6}), actual);
            drawWithCairo(expected, node, std::nullopt);
            EXPECT_EQ(differingPixels(actual, expected), 0);
        }
    }
}

// Layers (the loading glow's blurred and faded strokes) drawn over the target on whole pixels are what Cairo gives
// painting them there with their opacity under a clip of whole pixels, on the widest instructions and on those every
// x86-64 processor has: source and target of every alpha, runs of transparent source pixels, rows of every length
// up to a few runs of the widest, and opacities where Cairo's rounding to a byte decides (none, its least, a hair
// either side of a step, all but opaque, opaque).
TEST(DrawingRendererExactnessTest, PixelsDrawnOverMatchCairo) {
    const double opacities[] = {0,   0.000005, 0.004, 0.05, (128 * 256 - 0.3) / 65535, (128 * 256 + 0.3) / 65535,
                                0.78, 0.998,   0.99607, 1};
    for (int width = 1; width <= 21; ++width) {
        for (const double opacity : opacities) {
            SCOPED_TRACE(std::to_string(width) + " pixels at opacity " + std::to_string(opacity));
            Image source(width, 4, 1);
            fillWithNoise(source, 23 + static_cast<std::uint32_t>(width));
            // Runs of transparent pixels as wide as the vector steps, from the rows' starts.
            std::fill_n(source.data() + width, std::min(width, 4), 0u);
            std::fill_n(source.data() + 2 * width, std::min(width, 8), 0u);
            const Image target = [width] {
                Image pixels(width + 6, 7, 1);
                fillWithNoise(pixels, 29);
                return pixels;
            }();
            Image expected = target;
            {
                cairo_surface_t* surface = cairo_image_surface_create_for_data(
                    reinterpret_cast<unsigned char*>(expected.data()), CAIRO_FORMAT_ARGB32, expected.pixelWidth(),
                    expected.pixelHeight(), expected.strideBytes());
                cairo_surface_t* layer = cairo_image_surface_create_for_data(
                    reinterpret_cast<unsigned char*>(source.data()), CAIRO_FORMAT_ARGB32, width, 4,
                    source.strideBytes());
                cairo_t* cr = cairo_create(surface);
                // The layer placed at (3, 2), cut by a clip of whole pixels to its last three rows.
                cairo_rectangle(cr, 0, 3, width + 6, 4);
                cairo_clip(cr);
                cairo_set_source_surface(cr, layer, 3, 2);
                cairo_paint_with_alpha(cr, opacity);
                cairo_destroy(cr);
                cairo_surface_flush(surface);
                cairo_surface_destroy(layer);
                cairo_surface_destroy(surface);
            }
            for (const internal::VectorInstructions instructions :
                 {internal::VectorInstructions::widest, internal::VectorInstructions::baseline}) {
                Image actual = target;
                internal::overPixels(actual.data(), actual.pixelWidth(), PixelBounds{3, 3, width, 3}, source.data(),
                                     width, 3, 2, internal::opacityMask(opacity), instructions);
                EXPECT_EQ(differingPixels(actual, expected), 0)
                    << (instructions == internal::VectorInstructions::widest ? "widest" : "baseline");
            }
        }
    }
}

// Through a cache, a layer (kept, blurred or faded, or drawn for the frame, faded) is drawn over what the target
// holds by the renderer itself where it lies on whole pixels under a clip of whole pixels, and by Cairo elsewhere;
// frame after frame, every frame must be what drawing afresh draws, byte for byte, over a target of every alpha:
// opacities, no clip, clips of whole pixels cutting the layer or missing it, a clip between pixels, a group offset
// between pixels, 2x, a shaped clip whose box the layer is cut to, and a blend.
TEST(DrawingRendererExactnessTest, LayersDrawnOverTheTargetThroughACacheDrawWhatDrawingAfreshDraws) {
    struct Case {
        const char* name;
        double scale;
        double opacity;
        std::optional<Shape> clip;
        Point offset;
        BlendMode blend;
    };
    const Case cases[] = {
        {"faint, no clip", 1, 0.05, std::nullopt, {6, 5}, BlendMode::normal},
        {"faded edge, no clip", 1, 0.11, std::nullopt, {6, 5}, BlendMode::normal},
        {"opaque", 1, 1, std::nullopt, {6, 5}, BlendMode::normal},
        {"under a clip of whole pixels cutting it", 1, 0.78, Shape::rectangle({10, 9, 21, 13}), {6, 5},
         BlendMode::normal},
        {"under a clip that misses it", 1, 0.78, Shape::rectangle({60, 40, 5, 5}), {6, 5}, BlendMode::normal},
        {"under a clip between pixels", 1, 0.78, Shape::rectangle({10.3, 9, 21, 13.6}), {6, 5}, BlendMode::normal},
        {"offset between pixels", 1, 0.6, std::nullopt, {6.4, 5.3}, BlendMode::normal},
        {"at 2x", 2, 0.6, Shape::rectangle({8, 7, 20, 14}), {6.5, 5}, BlendMode::normal},
        {"through a capsule", 1, 0.9, Shape::capsule({8, 7, 40, 18}), {6, 5}, BlendMode::normal},
        {"screened", 1, 0.7, std::nullopt, {6, 5}, BlendMode::screen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frameNode = [&c](int frame) {
            const Shape outline = Shape::capsule({0, 0, 40.0 - frame, 16});
            const ConicGradient gradient{{20, 8}, 0,
                                         evenlySpacedStops({{0.1, 0.8, 0.7, 1}, {0.4, 0.3, 1, 1}, {0.1, 0.8, 0.7, 1}})};
            GroupNode edge;
            edge.opacity = c.opacity;
            edge.blend = c.blend;
            edge.children.push_back(StrokeNode{outline, gradient, 2});
            GroupNode glow;
            glow.opacity = c.opacity;
            glow.blend = c.blend;
            glow.blurRadius = 5;
            glow.children.push_back(StrokeNode{outline, Color{0.9, 0.3, 0.6, 0.8}, 4});
            GroupNode faded;
            faded.opacity = c.opacity;
            faded.blend = c.blend;
            faded.children.push_back(FillNode{Shape::roundedRectangle({3, 2, 30.0 - frame, 11}, 4),
                                              Color{0.2, 0.7, 0.9, 0.9}});
            GroupNode inner;
            inner.offset = c.offset;
            inner.children = {edge, glow, faded};
            GroupNode root;
            root.clip = c.clip;
            root.children.push_back(inner);
            return root;
        };
        RenderCache cache;
        // A frame, the same again (the kept layers), then a smaller outline.
        for (const int frame : {0, 0, 3}) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            const Node node = frameNode(frame);
            Image afresh(Size{64, 36}, c.scale);
            fillWithNoise(afresh, 31);
            Image cached = afresh;
            render(node, afresh);
            render(node, cached, cache);
            EXPECT_EQ(differingPixels(afresh, cached), 0);
        }
    }
}

// The screen blend gives the same bytes on the widest instructions and on those every x86-64 processor has, and
// both are the blend worked out byte by byte, for rows of every length up to two runs of the widest and their last
// pixels, opaque and faded, whole and within spans; a source transparent outside the spans, kept as the runs of its
// rows, screens the same bytes at full mask.
TEST(DrawingRendererExactnessTest, ScreenedRowsAreTheBlendOnEveryInstructionSet) {
    for (int width = 1; width <= 21; ++width) {
        for (const std::uint8_t mask : {std::uint8_t{0xff}, std::uint8_t{0x8c}, std::uint8_t{1}}) {
            for (const bool spans : {false, true}) {
                SCOPED_TRACE(std::to_string(width) + " pixels, mask " + std::to_string(mask) +
                             (spans ? ", within spans" : ""));
                Image source(width, 3, 1);
                fillWithNoise(source, 17 + static_cast<std::uint32_t>(width));
                Image target(width + 5, 5, 1);
                fillWithNoise(target, 19);
                const std::vector<internal::ColumnSpan> rowSpans{{0, width}, {width / 3, width - width / 4}, {1, 1}};
                for (int y = 0; spans && y < 3; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const internal::ColumnSpan span = rowSpans[static_cast<std::size_t>(y)];
                        if (x < span.from || x >= span.to) source.data()[y * width + x] = 0;
                    }
                }
                const PixelBounds box{2, 1, width, 3};
                Image expected = target;
                for (int y = 0; y < 3; ++y) {
                    const internal::ColumnSpan span = spans ? rowSpans[static_cast<std::size_t>(y)]
                                                            : internal::ColumnSpan{0, width};
                    for (int x = span.from; x < span.to; ++x) {
                        std::uint32_t& d = expected.data()[(y + 1) * (width + 5) + x + 2];
                        d = screenedPixel(source.data()[y * width + x], d, mask);
                    }
                }
                for (const internal::VectorInstructions instructions :
                     {internal::VectorInstructions::widest, internal::VectorInstructions::baseline}) {
                    Image actual = target;
                    internal::screenPixels(actual.data(), actual.pixelWidth(), box, source.data(), width, 2, 1, mask,
                                           spans ? rowSpans.data() : nullptr, instructions);
                    EXPECT_EQ(differingPixels(actual, expected), 0)
                        << (instructions == internal::VectorInstructions::widest ? "widest" : "baseline");
                    if (mask != 0xff) continue;
                    std::vector<std::uint32_t> runs;
                    internal::appendScreenedRuns(source.data(), width, 3, runs);
                    Image kept = target;
                    internal::screenRuns(kept.data(), kept.pixelWidth(), 2, 1, runs, instructions);
                    EXPECT_EQ(differingPixels(kept, expected), 0)
                        << "kept as runs, " << (instructions == internal::VectorInstructions::widest ? "widest" : "baseline");
                }
            }
        }
    }
}

// A soft layer enlarged by two or four and screened over the target (the waveform's glow layer) is what Cairo gives
// painting it with its bilinear filter under the screen operator: odd layer sizes, noise up to the layer's edges
// (whose samples take in the transparent outside), both factors and the two mixed, places on whole device pixels and
// between them (on pixman's grid the renderer computes the samples itself, which for an eighth of a pixel at four
// times would outgrow its sums and is left to Cairo), clips of whole pixels cutting the layer, opacity, and the
// layer partly outside the target.
TEST(DrawingRendererExactnessTest, EnlargedLayersScreenedOverTheTargetMatchCairo) {
    struct Case {
        const char* name;
        int width;  // the layer's pixels
        int height;
        double scale;  // the target's
        Point origin;  // points
        double factorX;  // device pixels per layer pixel
        double factorY;
        double opacity;
        std::optional<Rect> clip;
    };
    const Case cases[] = {
        {"twice, on whole pixels", 13, 7, 1, {3, 2}, 2, 2, 1, std::nullopt},
        {"four times at 2x, faded", 11, 5, 2, {1.5, 2}, 4, 4, 0.55, std::nullopt},
        {"twice across, four times down, faint", 9, 4, 1, {4, 1}, 2, 4, 0.004, std::nullopt},
        {"four times across, twice down", 6, 9, 2, {2, 0.5}, 4, 2, 0.8, std::nullopt},
        {"half a device pixel off", 13, 7, 1, {3.5, 2.5}, 2, 2, 1, std::nullopt},
        {"four times, a quarter of a device pixel off", 9, 5, 2, {1.125, 2.375}, 4, 4, 0.7, std::nullopt},
        {"four times, an eighth of a device pixel off", 9, 5, 2, {1.0625, 2.0625}, 4, 4, 1, std::nullopt},
        {"a clip cutting the layer", 14, 8, 1, {3, 2}, 2, 2, 0.9, Rect{7, 5, 11, 7}},
        {"a clip of whole pixels at 2x cutting a row of samples", 11, 5, 2, {1.5, 2}, 4, 4, 1, Rect{3.5, 3, 12, 4.5}},
        {"partly outside the target", 15, 6, 1, {-7, 14}, 2, 2, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = std::make_shared<Image>(c.width, c.height, 1);
        fillWithNoise(*layer, 23 + static_cast<std::uint32_t>(c.width));
        const ImageNode node{layer,
                             {c.origin.x, c.origin.y, c.width * c.factorX / c.scale, c.height * c.factorY / c.scale},
                             c.opacity,
                             BlendMode::screen,
                             std::nullopt};
        Image actual(Size{34 / c.scale * 2, 24 / c.scale * 2}, c.scale);
        fillWithNoise(actual, 29);
        Image expected = actual;
        render(clipped(node, c.clip), actual);
        drawWithCairo(expected, node, c.clip);
        EXPECT_EQ(differingPixels(actual, expected), 0);
    }
}

// The enlargement screened row by row gives the same bytes on the widest instructions and on those every x86-64
// processor has, and both are pixman's filter worked out pixel by pixel: the 16.16 sample, its seven-bit weights,
// the four products summed and shifted right by 14, transparent outside the layer, then screened. Rows of every
// length up to a few runs of the widest, from every phase of the samples, at the factors mixed, on and off whole
// pixels, opaque and faded.
TEST(DrawingRendererExactnessTest, EnlargedRowsAreTheFilterOnEveryInstructionSet) {
    Image layer(7, 5, 1);
    fillWithNoise(layer, 31);
    const auto filtered = [&layer](const internal::SampledAxis& x, const internal::SampledAxis& y, int column,
                                   int row) {
        const std::int64_t sx = x.first + column * (65536 / x.factor);
        const std::int64_t sy = y.first + row * (65536 / y.factor);
        const std::int64_t left = sx >> 16;
        const std::int64_t top = sy >> 16;
        const std::uint32_t wx = static_cast<std::uint32_t>((sx & 0xffff) >> 9);
        const std::uint32_t wy = static_cast<std::uint32_t>((sy & 0xffff) >> 9);
        const auto pixel = [&layer](std::int64_t px, std::int64_t py) -> std::uint32_t {
            const bool inside = px >= 0 && px < layer.pixelWidth() && py >= 0 && py < layer.pixelHeight();
            return inside ? layer.data()[py * layer.pixelWidth() + px] : 0;
        };
        std::uint32_t result = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            std::uint32_t sum = 0;
            for (const auto& [dy, weightY] : {std::pair{0, 128 - wy}, std::pair{1, wy}}) {
                for (const auto& [dx, weightX] : {std::pair{0, 128 - wx}, std::pair{1, wx}}) {
                    sum += weightY * weightX * ((pixel(left + dx, top + dy) >> shift) & 0xff);
                }
            }
            result |= (sum >> 14) << shift;
        }
        return result;
    };
    struct Axes {
        const char* name;
        double factorX;
        double originX;
        double factorY;
        double originY;
    };
    const Axes axes[] = {
        {"twice", 2, 3, 2, 1},
        {"four times", 4, -2, 4, 3},
        {"twice across, four times down", 2, 0, 4, -1},
        {"half a pixel off, four times across", 4, 2.5, 2, 1.5},
        {"a quarter of a pixel off", 4, 0.25, 4, 1.75},
    };
    for (const Axes& a : axes) {
        const std::optional<internal::SampledAxis> x = internal::sampledAxis(a.factorX, a.originX);
        const std::optional<internal::SampledAxis> y = internal::sampledAxis(a.factorY, a.originY);
        ASSERT_TRUE(x && y && internal::screensEnlargedExactly(*x, *y)) << a.name;
        for (int start = 0; start < 4; ++start) {
            for (int width = 1; width <= 21; ++width) {
                for (const std::uint8_t mask : {std::uint8_t{0xff}, std::uint8_t{0x8c}}) {
                    SCOPED_TRACE(std::string(a.name) + ", from column " + std::to_string(start) + ", " +
                                 std::to_string(width) + " pixels, mask " + std::to_string(mask));
                    Image target(28, 24, 1);
                    fillWithNoise(target, 37 + static_cast<std::uint32_t>(width));
                    const PixelBounds box{start, 2, width, 20};
                    Image expected = target;
                    for (int row = box.y; row < box.y + box.height; ++row) {
                        for (int column = box.x; column < box.x + box.width; ++column) {
                            std::uint32_t& d = expected.data()[row * target.pixelWidth() + column];
                            d = screenedPixel(filtered(*x, *y, column, row), d, mask);
                        }
                    }
                    for (const internal::VectorInstructions instructions :
                         {internal::VectorInstructions::widest, internal::VectorInstructions::baseline}) {
                        Image actual = target;
                        internal::screenEnlargedPixels(actual.data(), actual.pixelWidth(), box, layer.data(),
                                                       layer.pixelWidth(), layer.pixelHeight(), *x, *y, mask,
                                                       instructions);
                        EXPECT_EQ(differingPixels(actual, expected), 0)
                            << (instructions == internal::VectorInstructions::widest ? "widest" : "baseline");
                    }
                }
            }
        }
    }
}

// A sprite screened at many places at once (the waveform's glows) is what Cairo gives screening it at each place in
// turn: placements that overlap, leave the layer on any side, miss it or end exactly on its last column and row are
// drawn in order and cut to the layer, rows are screened only between their transparent ends (a round sprite's: one
// row transparent throughout, one with a single pixel at its end, one at its start), and the faded copies kept of the
// last sprite are never those of another (sprites in turn, the first again, one whose rows are whole runs of the
// widest instructions, then one too large to keep them).
TEST(DrawingRendererExactnessTest, SpritesScreenedAtManyPlacesMatchCairo) {
    const std::vector<SpritePlacement> placements = {
        {3, 2, 0.3},     {5, 3, 0.55},  {5, 3, 0.55},        // overlapping, the same place twice
        {-4, 1, 0.8},    {20, 4, 1},    {2, -5, 0.34},        // off the left, the right and the top
        {9, 17, 0.2},    {-11, 3, 1},   {40, 40, 1},          // off the bottom, and missing the layer
        {7, 6, 0.0035},  {8, 6, 0},     {6, 6, std::nan("")}, // faint, none, not a number
        {1, 1, 0.998},   {0, 0, 0.3},
        {15, 13, 0.7},   {10, 16, 0.45},                      // ending on the last column and row (11 x 9, 16 x 6)
    };
    for (const double scale : {0.5, 1.0}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const auto sprite = [scale](int width, int height, std::uint32_t seed) {
            auto image = std::make_shared<Image>(width, height, scale);
            fillWithNoise(*image, seed);
            return std::shared_ptr<const Image>(std::move(image));
        };
        const auto glow = [&sprite] {
            auto image = std::const_pointer_cast<Image>(sprite(11, 9, 3));
            const int w = image->pixelWidth();
            for (int y = 0; y < image->pixelHeight(); ++y) {
                for (int x = 0; x < w; ++x) {
                    const bool corner = x < std::abs(y - 4) || x >= w - std::abs(y - 4);
                    if (corner || y == 2 || (y == 7 && x != w - 1) || (y == 0 && x != 0)) image->data()[y * w + x] = 0;
                }
            }
            image->data()[0] = 0xff204060;
            image->data()[7 * w + w - 1] = 0x80102030;
            return std::shared_ptr<const Image>(image);
        }();
        const auto other = sprite(6, 5, 9);
        const auto wide = sprite(16, 6, 5);
        const auto large = sprite(70, 64, 4);
        Image actual(Size{26 / scale, 22 / scale}, scale);
        fillWithNoise(actual, 17);
        Image expected = actual;
        for (const auto& [name, image] : std::vector<std::pair<const char*, std::shared_ptr<const Image>>>{
                 {"a sprite", glow}, {"another", other}, {"the first again", glow}, {"rows of whole runs", wide},
                 {"a large one", large}}) {
            SCOPED_TRACE(name);
            screenSprites(actual, image, placements);
            for (const SpritePlacement& placement : placements) {
                const ImageNode node{image,
                                     {placement.x / scale, placement.y / scale, image->pixelWidth() / scale,
                                      image->pixelHeight() / scale},
                                     std::isfinite(placement.opacity) ? placement.opacity : 0,
                                     BlendMode::screen,
                                     std::nullopt};
                drawWithCairo(expected, node, std::nullopt);
            }
            EXPECT_EQ(differingPixels(actual, expected), 0);
        }
    }
}

// A sprite's place rounds to the pixel std::round gives: halves away from zero on both sides, the doubles next to
// them, whole numbers, and places far out (those beyond a billion go through the library).
TEST(DrawingRendererExactnessTest, SpritePlacesRoundAsTheLibraryRounds) {
    for (const double v : {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, std::nextafter(0.5, 0.0),
                           std::nextafter(-0.5, 0.0), std::nextafter(2.5, 3.0), std::nextafter(-2.5, -3.0), 3.0, -3.0,
                           17.25, -17.75, 96.5, 1e6 + 0.5, -(1e6 + 0.5), 999999999.5, -999999999.5, 1.5e9 + 0.5,
                           -(1.5e9 + 0.5)}) {
        EXPECT_EQ(nearestWholePixel(v), static_cast<int>(std::round(v))) << v;
    }
}

// Frame after frame through one cache, the inputs changing as they do on screen: the tint every frame, the
// placement, the clip, the image, the target's size and scale now and then.
TEST(DrawingRendererExactnessTest, TintedMasksThroughTheCacheMatchCairoAsInputsChange) {
    auto disc = std::make_shared<Image>(Size{2.5, 2.5}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.5, 2.5}), Color::white()}, *disc);
    auto other = std::make_shared<Image>(Size{3, 2}, 2);
    fillWithNoise(*other, 3);
    struct Frame {
        const char* name;
        std::shared_ptr<Image> image;
        Rect frame;
        Color tint;
        double opacity;
        std::optional<Rect> clip;
        Size target;
        double scale;
    };
    const Frame frames[] = {
        {"first", disc, {10.3, 6.8, 2.4, 2.4}, {0.33, 0.13, 0.98, 0.037}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"new tint", disc, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"opaque tint", disc, {10.3, 6.8, 2.4, 2.4}, {1, 1, 1, 1}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"faded tint", disc, {10.3, 6.8, 2.4, 2.4}, {0.2, 0.7, 0.4, 0.9}, 0.35, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"nearly clear tint", disc, {10.3, 6.8, 2.4, 2.4}, {0.2, 0.7, 0.4, 0.006}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        // Premultiplied red and alpha each a hair under a step of their 8-bit values.
        {"tint a hair under a step", disc, {10.3, 6.8, 2.4, 2.4},
         {(64 * 256 - 0.3) / (200 * 256 - 0.3), 1, 0.5, (200 * 256 - 0.3) / 65535}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"moved", disc, {11.05, 6.55, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"resized", disc, {11.05, 6.55, 3.1, 2.2}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"cut by the clip", disc, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{11, 3, 30, 12}, {40, 20}, 2},
        {"clip between pixels", disc, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{11.2, 3, 30, 12}, {40, 20}, 2},
        {"no clip", disc, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, std::nullopt, {40, 20}, 2},
        {"another image", other, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"larger target", disc, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {44, 20}, 2},
        {"at 1x", disc, {10.3, 6.8, 2.4, 2.4}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {40, 20}, 1},
        {"shrunk a lot", disc, {10.3, 6.8, 1.1, 1.1}, {0.9, 0.5, 0.1, 0.8}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
        {"back to the first", disc, {10.3, 6.8, 2.4, 2.4}, {0.33, 0.13, 0.98, 0.037}, 1, Rect{2, 3, 30, 12}, {40, 20}, 2},
    };
    RenderCache cache;
    // Every frame twice, so the second draws from what the first kept.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < std::size(frames); ++i) {
            const Frame& f = frames[i];
            SCOPED_TRACE(std::string(f.name) + (pass == 0 ? " (first pass)" : " (second pass)"));
            const ImageNode node{f.image, f.frame, f.opacity, BlendMode::normal, f.tint};
            Image background(f.target, f.scale);
            fillWithNoise(background, static_cast<std::uint32_t>(i + 1));
            Image withCache = background;
            Image withoutCache = background;
            Image expected = background;
            render(clipped(node, f.clip), withCache, cache);
            render(clipped(node, f.clip), withoutCache);
            drawWithCairo(expected, node, f.clip);
            EXPECT_EQ(differingPixels(withCache, expected), 0);
            EXPECT_EQ(differingPixels(withoutCache, expected), 0);
            EXPECT_GT(differingPixels(withCache, background), 0) << "the frame draws something";
        }
    }
    EXPECT_GT(cache.entryCount(), 0u);
    cache.clear();
    EXPECT_EQ(cache.entryCount(), 0u);
}

// Untinted images drawn at well under their size (the transcript's braille cells, made at twice the size they are
// shown at) are composited from the pixels the cache keeps of each at its placement; frame after frame through one
// cache, as the inputs change, every frame must be what Cairo draws, byte for byte, and what drawing afresh draws.
TEST(DrawingRendererExactnessTest, ShrunkImagesThroughTheCacheMatchCairoAsInputsChange) {
    const auto cell = cellOfSixDots();
    auto noise = std::make_shared<Image>(Size{9, 7}, 2);
    fillWithNoise(*noise, 21);
    struct Frame {
        const char* name;
        std::shared_ptr<Image> image;
        Rect frame;
        double opacity;
        std::optional<Shape> clip;
        Size target;
        double scale;
    };
    const Shape wholePixels = Shape::rectangle({2, 3, 30, 14});
    const Frame frames[] = {
        {"first", cell, {10.3, 2.8, 8, 17}, 1, wholePixels, {40, 24}, 1},
        {"moved between pixels", cell, {10.55, 2.45, 8, 17}, 1, wholePixels, {40, 24}, 1},
        {"moved by whole pixels", cell, {12.3, 3.8, 8, 17}, 1, wholePixels, {40, 24}, 1},
        {"on whole pixels (the bilinear filter)", cell, {12, 3, 8, 17}, 0.8, wholePixels, {40, 24}, 1},
        {"whole one way only", cell, {12, 3.3, 8, 17}, 1, wholePixels, {40, 24}, 1},
        {"at a tie of the rounding to 16.16 (Cairo filters it)", cell, {10 + 1.0 / 262144, 2.8, 8, 17}, 1,
         wholePixels, {40, 24}, 1},
        {"faded", cell, {10.3, 2.8, 8, 17}, 0.35, wholePixels, {40, 24}, 1},
        {"nearly clear", cell, {10.3, 2.8, 8, 17}, 0.006, wholePixels, {40, 24}, 1},
        {"cut by the clip", cell, {10.3, 2.8, 8, 17}, 1, Shape::rectangle({13, 3, 30, 9}), {40, 24}, 1},
        {"clip between pixels", cell, {10.3, 2.8, 8, 17}, 0.8, Shape::rectangle({12.6, 3.3, 30, 9.4}), {40, 24}, 1},
        {"rounded clip", cell, {10.3, 2.8, 8, 17}, 1, Shape::roundedRectangle({11, 4, 12, 12}, 5), {40, 24}, 1},
        {"no clip", cell, {10.3, 2.8, 8, 17}, 1, std::nullopt, {40, 24}, 1},
        {"partly outside the target", cell, {-3.7, 14.2, 8, 17}, 1, std::nullopt, {40, 24}, 1},
        {"another image", noise, {10.3, 2.8, 9, 7}, 0.7, wholePixels, {40, 24}, 1},
        {"larger target", cell, {10.3, 2.8, 8, 17}, 1, wholePixels, {44, 24}, 1},
        {"at 2x", cell, {10.3, 2.8, 3.5, 8}, 1, wholePixels, {40, 24}, 2},
        {"at 2x, half its pixels", cell, {10.3, 2.8, 4, 8.5}, 0.6, wholePixels, {40, 24}, 2},
        {"at 2x, half its pixels on whole ones", cell, {10.5, 2, 4, 8.5}, 1, Shape::rectangle({11, 3, 20, 6}),
         {40, 24}, 2},
        {"not shrunk (Cairo draws it)", cell, {10.3, 2.8, 14, 30}, 1, wholePixels, {40, 24}, 1},
        {"nearly opaque", noise, {10.3, 2.8, 9, 7}, 0.999, wholePixels, {40, 24}, 1},
        {"cut by the clip on every side", noise, {10.3, 2.8, 9, 7}, 0.55, Shape::rectangle({12, 4, 2, 1}), {40, 24},
         1},
        {"back to the first", cell, {10.3, 2.8, 8, 17}, 1, wholePixels, {40, 24}, 1},
    };
    RenderCache cache;
    std::size_t keptAfterFirstPass = 0;
    // Every frame twice, so the second draws from what the first kept.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < std::size(frames); ++i) {
            const Frame& f = frames[i];
            SCOPED_TRACE(std::string(f.name) + (pass == 0 ? " (first pass)" : " (second pass)"));
            const ImageNode node{f.image, f.frame, f.opacity, BlendMode::normal, std::nullopt};
            GroupNode group;
            group.clip = f.clip;
            group.children.push_back(node);
            Image background(f.target, f.scale);
            fillWithNoise(background, static_cast<std::uint32_t>(i + 1));
            Image withCache = background;
            Image withoutCache = background;
            render(group, withCache, cache);
            render(group, withoutCache);
            EXPECT_EQ(differingPixels(withCache, withoutCache), 0);
            EXPECT_GT(differingPixels(withCache, background), 0) << "the frame draws something";
            if (!f.clip || f.clip->kind == ShapeKind::rectangle) {
                Image expected = background;
                drawWithCairo(expected, node, f.clip ? std::optional<Rect>(f.clip->rect) : std::nullopt);
                EXPECT_EQ(differingPixels(withCache, expected), 0);
            }
        }
        if (pass == 0) keptAfterFirstPass = cache.entryCount();
    }
    EXPECT_GT(keptAfterFirstPass, 0u);
    EXPECT_EQ(cache.entryCount(), keptAfterFirstPass) << "the second pass draws every placement from what is kept";
}

// A cell the renderer filters at half its size is drawn at a placement whole device pixels from one it filtered
// before from the pixels it kept there, moved (they sample the image at the same places), under a clip of whole
// pixels and without one: what Cairo draws there, byte for byte. To tell kept pixels from pixels filtered anew, the
// images are cleared once the first placements are drawn: a placement whole pixels from one of those must still
// draw the image as it was, and one between other pixels draws what the image holds now (nothing).
TEST(DrawingRendererExactnessTest, ShrunkImagesWholePixelsApartShareTheirFilteredPixels) {
    const auto cell = cellOfSixDots();
    auto noise = std::make_shared<Image>(Size{9, 7}, 2);
    fillWithNoise(*noise, 33);
    const auto cellAsDrawn = std::make_shared<Image>(*cell);
    const auto noiseAsDrawn = std::make_shared<Image>(*noise);
    struct Case {
        const char* name;
        bool isCell;
        Point at;
        bool clipped;
    };
    // Filtered first, each at its own sampling (the second and third between other pixels, the fourth on whole
    // pixels, where Cairo takes the bilinear filter).
    const Case first[] = {
        {"a cell", true, {20.3, 10.8}, true},
        {"the cell between other pixels", true, {20.55, 10.8}, true},
        {"the cell between yet other pixels", true, {20.3, 10.45}, false},
        {"the cell on whole pixels", true, {12, 6}, true},
        {"another image", false, {20.3, 10.8}, true},
    };
    // Then drawn from what those kept.
    const Case moved[] = {
        {"a pixel right", true, {21.3, 10.8}, true},
        {"a pixel left", true, {19.3, 10.8}, true},
        {"pixels right and down", true, {27.3, 13.8}, true},
        {"pixels left and up, unclipped", true, {4.3, 3.8}, false},
        {"the second a pixel down", true, {20.55, 11.8}, false},
        {"the third pixels left", true, {14.3, 10.45}, true},
        {"the one on whole pixels, pixels away", true, {30, 9}, false},
        {"the other image pixels away", false, {33.3, 4.8}, true},
    };
    const Shape wholePixels = Shape::rectangle({2, 2, 44, 32});
    const Size target{48, 36};
    RenderCache cache;
    std::uint32_t seed = 40;
    // Draws the case through the cache and returns it with what Cairo draws of `drawn` there, and the background.
    const auto draw = [&](const Case& c, const std::shared_ptr<Image>& image, const std::shared_ptr<Image>& drawn) {
        const Rect frame{c.at.x, c.at.y, image->pixelWidth() / 2.0, image->pixelHeight() / 2.0};
        const ImageNode node{image, frame, 0.9, BlendMode::normal, std::nullopt};
        GroupNode group;
        if (c.clipped) group.clip = wholePixels;
        group.children.push_back(node);
        Image background(target, 1);
        fillWithNoise(background, ++seed);
        Image withCache = background;
        Image expected = background;
        render(group, withCache, cache);
        drawWithCairo(expected, ImageNode{drawn, frame, 0.9, BlendMode::normal, std::nullopt},
                      c.clipped ? std::optional<Rect>(wholePixels.rect) : std::nullopt);
        return std::array<Image, 3>{withCache, expected, background};
    };
    for (const Case& c : first) {
        SCOPED_TRACE(c.name);
        const auto [withCache, expected, background] = draw(c, c.isCell ? cell : noise, c.isCell ? cell : noise);
        EXPECT_EQ(differingPixels(withCache, expected), 0);
        EXPECT_GT(differingPixels(withCache, background), 0) << "the frame draws something";
    }
    cell->clear();
    noise->clear();
    for (const Case& c : moved) {
        SCOPED_TRACE(c.name);
        const auto [withCache, expected, background] =
            draw(c, c.isCell ? cell : noise, c.isCell ? cellAsDrawn : noiseAsDrawn);
        EXPECT_EQ(differingPixels(withCache, expected), 0);
        EXPECT_GT(differingPixels(withCache, background), 0) << "the frame draws something";
    }
    const auto [withCache, expected, background] = draw({"between pixels not drawn at", true, {23.7, 10.8}, true}, cell, cell);
    EXPECT_EQ(differingPixels(withCache, background), 0) << "filtered anew: the image as it is now";
}

// Images drawn at exactly half their size (the braille cells at 1x) are filtered by the renderer itself. At every
// placement it takes them, its pixels over the whole target must be what Cairo draws into transparent pixels, byte
// for byte: sub-pixel offsets both ways (the filter's 128 phases, their boundaries and their middles), far from the
// origin and near it, the cells' sizes and odd ones, content up to the image's edges, at 1x and at 2x, under a
// group's offset. A translation that rounds to 16.16 at a tie, where Cairo's correction would depend on the drawn
// box, and any other scale are left to Cairo.
TEST(DrawingRendererExactnessTest, ImagesAtHalfSizeAreFilteredAsCairoFiltersThem) {
    const auto cell = [](Size size) {
        auto image = std::make_shared<Image>(size, 2);
        GroupNode dots;
        for (const double y : {0.2, 0.5, 0.8}) {
            for (const double x : {0.22, 0.78}) {
                dots.children.push_back(FillNode{
                    Shape::ellipse({x * size.width - 1.2, y * size.height - 1.2, 2.4, 2.4}), Color::white(0.94)});
            }
        }
        render(dots, *image);
        return image;
    };
    const auto noise = [](int width, int height, std::uint32_t seed) {
        auto image = std::make_shared<Image>(width, height, 2);
        fillWithNoise(*image, seed);
        return image;
    };
    struct Case {
        const char* name;
        std::shared_ptr<Image> image;
        double scale;  // of the target
        Point offset;  // of the group the image is drawn in
    };
    const Case cases[] = {
        {"a cell at 1x", cell({8, 17}), 1, {0, 0}},
        {"a wider cell at 1x under a group's offset", cell({10, 21}), 1, {12.37, 3.81}},
        {"odd pixels with content at every edge", noise(15, 33, 5), 1, {0.25, 0}},
        {"a random image under a group's offset", noise(24, 20, 9), 1, {-3.5, 1.125}},
        {"at 2x, at a quarter of its points", noise(17, 31, 13), 2, {1.3, 0.7}},
    };
    // Fractions of a device pixel: a phase of the convolution is 1/256 of one here, and Cairo takes the bilinear
    // filter where the image's translation is whole to 1/512 of a device pixel (ties to even) both ways.
    const double fractions[] = {0,         1e-9,      1.0 / 1024,  3.0 / 1024, 1.0 / 512,       1.0 / 256,
                                0.1,       0.25,      1.0 / 3,     127.0 / 256, 0.5,            0.5 + 1.0 / 512,
                                2.0 / 3,   0.75,      255.0 / 256, 1 - 1e-9};
    const double origins[] = {4, 97, 371};
    const Size targetSize{420, 40};
    for (const Case& c : cases) {
        const double pointsWide = c.image->pixelWidth() / (2 * c.scale);
        const double pointsHigh = c.image->pixelHeight() / (2 * c.scale);
        int mismatches = 0;
        for (std::size_t i = 0; i < std::size(fractions) && mismatches == 0; ++i) {
            for (std::size_t j = 0; j < std::size(fractions) && mismatches == 0; ++j) {
                const Point device{origins[(i + j) % std::size(origins)] + fractions[i], 5 + fractions[j]};
                const Rect frame{device.x / c.scale - c.offset.x, device.y / c.scale - c.offset.y, pointsWide,
                                 pointsHigh};
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frame.x) + ", " + std::to_string(frame.y));
                Image expected(targetSize, c.scale);
                Image actual(targetSize, c.scale);
                cairo_surface_t* surface = cairo_image_surface_create_for_data(
                    reinterpret_cast<unsigned char*>(expected.data()), CAIRO_FORMAT_ARGB32, expected.pixelWidth(),
                    expected.pixelHeight(), expected.strideBytes());
                cairo_surface_t* image = cairo_image_surface_create_for_data(
                    reinterpret_cast<unsigned char*>(c.image->data()), CAIRO_FORMAT_ARGB32, c.image->pixelWidth(),
                    c.image->pixelHeight(), c.image->strideBytes());
                cairo_t* cr = cairo_create(surface);
                cairo_scale(cr, c.scale, c.scale);
                cairo_translate(cr, c.offset.x, c.offset.y);
                cairo_matrix_t ctm;
                cairo_get_matrix(cr, &ctm);
                cairo_translate(cr, frame.x, frame.y);
                cairo_scale(cr, frame.width / c.image->pixelWidth(), frame.height / c.image->pixelHeight());
                cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
                cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
                cairo_set_source(cr, pattern);
                cairo_paint(cr);
                cairo_pattern_destroy(pattern);
                cairo_destroy(cr);
                cairo_surface_flush(surface);
                cairo_surface_destroy(image);
                cairo_surface_destroy(surface);

                const PixelBounds whole{0, 0, actual.pixelWidth(), actual.pixelHeight()};
                const std::optional<internal::HalfSizeSampling> sampling = internal::halfSizeSampling(
                    {ctm.xx, ctm.yx, ctm.xy, ctm.yy, ctm.x0, ctm.y0}, frame.x, frame.y,
                    frame.width / c.image->pixelWidth(), frame.height / c.image->pixelHeight(), whole);
                ASSERT_TRUE(sampling.has_value());
                internal::filterAtHalfSize(c.image->data(), c.image->pixelWidth(), c.image->pixelHeight(), *sampling,
                                           whole, actual.data(), actual.pixelWidth());
                mismatches = differingPixels(actual, expected);
                EXPECT_EQ(mismatches, 0);
                EXPECT_GT(expected.countDrawnPixels(whole, 0), 0) << "Cairo draws something";
            }
        }
    }

    const std::array<double, 6> oneX{1, 0, 0, 1, 0, 0};
    const PixelBounds box{0, 0, 40, 40};
    EXPECT_TRUE(internal::halfSizeSampling(oneX, 5 + 1.0 / 524288, 5, 0.5, 0.5, box).has_value());
    EXPECT_FALSE(internal::halfSizeSampling(oneX, 5 + 1.0 / 262144, 5, 0.5, 0.5, box).has_value())
        << "a tie of the rounding to 16.16";
    EXPECT_FALSE(internal::halfSizeSampling(oneX, 5, 5 + 3.0 / 262144, 0.5, 0.5, box).has_value())
        << "a tie of the rounding to 16.16";
    EXPECT_FALSE(internal::halfSizeSampling(oneX, 5, 5, 0.5 + 1e-12, 0.5, box).has_value()) << "another scale";
    EXPECT_FALSE(internal::halfSizeSampling(oneX, 5, 5, 0.25, 0.5, box).has_value()) << "another scale";
    EXPECT_FALSE(internal::halfSizeSampling({1, 0.1, 0, 1, 0, 0}, 5, 5, 0.5, 0.5, box).has_value()) << "turned";
    EXPECT_FALSE(internal::halfSizeSampling(oneX, 5, 5, 0.5, 0.5, {4090, 0, 40, 40}).has_value())
        << "beyond what pixman's samples hold";
}

// A row of dots under a clip that opens between pixels frame after frame (the waveform's reveal), through one
// cache: dots wholly inside the clip are drawn from what the cache keeps, dots the clip's sides cut by Cairo, and
// every frame is what Cairo draws, byte for byte. A clip that only moves must not make the kept dots miss.
TEST(DrawingRendererExactnessTest, DotsUnderAMovingClipMatchCairoAndStayKept) {
    auto disc = std::make_shared<Image>(Size{2.5, 2.5}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.5, 2.5}), Color::white()}, *disc);
    struct Case {
        const char* name;
        double scale;
        Point origin;  // of the row and of the clip's group, as the overlay's slot places it
    };
    const Case cases[] = {
        {"at 2x on whole points", 2, {4, 3}},
        {"at 2x between pixels", 2, {4.3, 2.8}},
        {"at 1x between pixels", 1, {4.3, 2.8}},
    };
    for (const Case& c : cases) {
        RenderCache cache;
        for (int frame = 0; frame < 12; ++frame) {
            SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(frame));
            const double reveal = 6 + frame * 3.37;  // opens from the middle, sides between pixels
            GroupNode row;
            row.offset = c.origin;
            row.clip = Shape::rectangle({25 - reveal / 2, 0, reveal, 10});
            std::vector<ImageNode> dots;
            for (int i = 0; i < 14; ++i) {
                dots.push_back(ImageNode{disc, {1.3 + i * 3.5, 3.7, 2.4, 2.4}, 1, BlendMode::normal,
                                         Color{0.2 + 0.05 * i, 0.6, 0.9 - 0.04 * frame, 0.5 + 0.03 * i}});
                row.children.push_back(dots.back());
            }
            Image background(Size{60, 16}, c.scale);
            fillWithNoise(background, static_cast<std::uint32_t>(frame + 5));
            Image withCache = background;
            Image expected = background;
            render(row, withCache, cache);
            const Rect clip{c.origin.x + 25 - reveal / 2, c.origin.y, reveal, 10};
            for (ImageNode dot : dots) {
                dot.frame.x += c.origin.x;
                dot.frame.y += c.origin.y;
                drawWithCairo(expected, dot, clip);
            }
            EXPECT_EQ(differingPixels(withCache, expected), 0);
            // The dots stand still: their coverages are kept once, whatever the clip does.
            EXPECT_EQ(cache.entryCount(), dots.size());
        }
    }
}

// Where the group holding a run of dots is drawn: at 1x and 2x, on whole points and between pixels, under no clip, a
// clip of whole pixels and one between pixels.
struct DotGroupPlacement {
    const char* name;
    double scale;
    Point origin;  // of the group holding the nodes
    std::optional<Rect> clip;  // the group's
};
const DotGroupPlacement dotGroupPlacements[] = {
    {"no clip at 2x", 2, {4, 3}, std::nullopt},
    {"clip of whole pixels at 2x", 2, {4, 3}, Rect{3.5, 1, 40, 12.5}},
    {"clip between pixels at 2x", 2, {4.3, 2.8}, Rect{3.3, 0.7, 38.6, 12.3}},
    {"clip of whole pixels at 1x", 1, {4, 3}, Rect{3, 1, 40, 13}},
    {"clip between pixels at 1x, between pixels", 1, {4.3, 2.8}, Rect{2.6, 0.2, 40.1, 13.7}},
    {"no clip at 1x, between pixels", 1, {-0.7, 2.8}, std::nullopt},
};

// A group's tinted images in a row are drawn as one run through their kept coverages, which other nodes between
// them end: dots of three sizes and opacities, some partly off the target, a tinted image too large to keep (drawn
// by Cairo over the dots before it and under those after), an untinted image, frame after frame with new tints, a
// dot that moves and then the whole group, under no clip, a clip of whole pixels and one between pixels, at 1x and
// 2x, on whole points and between pixels. Every frame is what Cairo draws node after node, byte for byte, and what
// drawing afresh draws.
TEST(DrawingRendererExactnessTest, RunsOfTintedImagesMatchCairoNodeAfterNode) {
    auto disc = std::make_shared<Image>(Size{2.4, 2.4}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.4, 2.4}), Color::white()}, *disc);
    auto smallDisc = std::make_shared<Image>(Size{1.6, 1.6}, 2);
    render(FillNode{Shape::ellipse({0, 0, 1.6, 1.6}), Color::white()}, *smallDisc);
    auto large = std::make_shared<Image>(Size{36, 12}, 2);
    render(FillNode{Shape::ellipse({0, 0, 36, 12}), Color::white(0.8)}, *large);
    // Kept, but with more covered pixels than a note of the run holds, at 1x as at 2x.
    auto mediumDisc = std::make_shared<Image>(Size{7, 6}, 2);
    render(FillNode{Shape::ellipse({0, 0, 7, 6}), Color::white()}, *mediumDisc);
    auto photo = std::make_shared<Image>(Size{6, 4}, 2);
    fillWithNoise(*photo, 11);
    for (const DotGroupPlacement& c : dotGroupPlacements) {
        RenderCache cache;
        for (int frame = 0; frame < 5; ++frame) {
            SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(frame));
            // The group moves by half a point in the fourth frame, its children staying where they were in it.
            const Point origin{c.origin.x + (frame >= 3 ? 0.5 : 0), c.origin.y};
            std::vector<ImageNode> nodes;
            const auto dot = [&](const std::shared_ptr<Image>& image, Rect at, double opacity, int i) {
                const Color tint{0.2 + 0.03 * i, 0.6 - 0.1 * frame, 0.9, 0.25 + 0.02 * i + 0.08 * frame};
                nodes.push_back(ImageNode{image, at, opacity, BlendMode::normal, tint});
            };
            for (int i = 0; i < 8; ++i) {
                dot(disc, {1.3 + i * 3.5, 2.7 + (i % 2) * 2.5, 2.4, 2.4}, i % 3 == 2 ? 0.6 : 1, i);
            }
            dot(smallDisc, {30.1, 9.4, 1.6, 1.6}, 1, 8);
            dot(mediumDisc, {36.2, 3.4, 7, 6}, 1, 22);
            // Partly off the target on its left and its right, and a dot that moves in the third frame.
            dot(disc, {-5.6, 6.1, 2.4, 2.4}, 1, 9);
            dot(disc, {45.7, 8.2, 2.4, 2.4}, 0.8, 10);
            dot(disc, {frame == 2 ? 20.55 : 20.3, 10.2, 2.4, 2.4}, 1, 11);
            nodes.push_back(ImageNode{large, {2.2, 1.3, 36, 12}, 1, BlendMode::normal, Color{0.9, 0.3, 0.2, 0.5}});
            for (int i = 12; i < 18; ++i) dot(disc, {0.8 + (i - 12) * 4.2, 4.9, 2.4, 2.4}, 1, i);
            // Tinted, but screened: no kept coverage blends it over.
            nodes.push_back(ImageNode{disc, {9.7, 5.6, 2.4, 2.4}, 1, BlendMode::screen, Color{0.3, 0.9, 0.6, 0.7}});
            nodes.push_back(ImageNode{photo, {16.4, 3.1, 6, 4}, 0.7, BlendMode::normal, std::nullopt});
            for (int i = 18; i < 22; ++i) dot(i % 2 ? smallDisc : disc, {14.9 + (i - 18) * 2.1, 4.1, 2.4, 2.4}, 1, i);
            // Faded to nothing (a pixel all zero), and to an alpha of 1/255 whose colour bytes are 0.
            nodes.push_back(ImageNode{disc, {26.3, 6.2, 2.4, 2.4}, 1, BlendMode::normal, Color{0.9, 0.8, 0.7, 0.003}});
            nodes.push_back(ImageNode{disc, {33.6, 2.2, 2.4, 2.4}, 1, BlendMode::normal, Color{0.9, 0.8, 0.7, 0.004}});
            GroupNode group;
            group.offset = origin;
            if (c.clip) group.clip = Shape::rectangle(*c.clip);
            for (const ImageNode& node : nodes) group.children.push_back(node);

            Image background(Size{50, 18}, c.scale);
            fillWithNoise(background, static_cast<std::uint32_t>(frame + 17));
            Image withCache = background;
            Image withoutCache = background;
            Image expected = background;
            render(group, withCache, cache);
            render(group, withoutCache);
            std::optional<Rect> clip = c.clip;
            if (clip) clip = Rect{clip->x + origin.x, clip->y + origin.y, clip->width, clip->height};
            for (ImageNode node : nodes) {
                node.frame.x += origin.x;
                node.frame.y += origin.y;
                drawWithCairo(expected, node, clip);
            }
            EXPECT_EQ(differingPixels(withCache, expected), 0);
            EXPECT_EQ(differingPixels(withoutCache, expected), 0);
        }
    }
}

// A mask run draws what the tinted images it stands for draw, frame after frame through a cache (which keeps the
// same coverages for both) and without one: dots of one disc in new tints every frame, some faded to a pixel of
// zero, one that moves, some partly off the target, a run of a mask too large to keep (drawn by Cairo), runs
// following tinted images and each other (one run of kept coverages across them) and an empty run, under no clip,
// a clip of whole pixels and one between pixels, at 1x and 2x.
TEST(DrawingRendererExactnessTest, MaskRunsDrawWhatTheirImagesDraw) {
    auto disc = std::make_shared<Image>(Size{2.4, 2.4}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.4, 2.4}), Color::white()}, *disc);
    auto large = std::make_shared<Image>(Size{36, 12}, 2);
    render(FillNode{Shape::ellipse({0, 0, 36, 12}), Color::white(0.8)}, *large);
    for (const DotGroupPlacement& c : dotGroupPlacements) {
        RenderCache runCache;
        RenderCache imageCache;
        for (int frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(frame));
            const auto tint = [frame](int i) {
                return Color{0.2 + 0.03 * i, 0.6 - 0.1 * frame, 0.9, 0.25 + 0.02 * i + 0.08 * frame};
            };
            MaskRunNode dots{disc, {}};
            for (int i = 0; i < 10; ++i) dots.placements.push_back({{1.3 + i * 3.5, 2.7 + (i % 2) * 2.5, 2.4, 2.4}, tint(i)});
            dots.placements.push_back({{-5.6, 6.1, 2.4, 2.4}, tint(10)});
            dots.placements.push_back({{45.7, 8.2, 2.4, 2.4}, tint(11)});
            dots.placements.push_back({{frame == 2 ? 20.55 : 20.3, 10.2, 2.4, 2.4}, tint(12)});
            // Faded to nothing (a pixel all zero), and to an alpha of 1/255 whose colour bytes are 0.
            dots.placements.push_back({{26.3, 6.2, 2.4, 2.4}, Color{0.9, 0.8, 0.7, 0.003}});
            dots.placements.push_back({{33.6, 2.2, 2.4, 2.4}, Color{0.9, 0.8, 0.7, 0.004}});
            MaskRunNode more{disc, {}};
            for (int i = 0; i < 5; ++i) more.placements.push_back({{0.8 + i * 4.2, 12.9, 2.4, 2.4}, tint(20 + i)});
            GroupNode group;
            group.offset = {c.origin.x + (frame == 3 ? 0.5 : 0), c.origin.y};
            if (c.clip) group.clip = Shape::rectangle(*c.clip);
            group.children.push_back(ImageNode{disc, {9.7, 5.6, 2.4, 2.4}, 0.6, BlendMode::normal, tint(30)});
            group.children.push_back(dots);
            group.children.push_back(MaskRunNode{large, {{{2.2, 1.3, 36, 12}, Color{0.9, 0.3, 0.2, 0.5}},
                                                         {{4.1, 3.3, 36, 12}, Color{0.2, 0.3, 0.9, 0.4}}}});
            group.children.push_back(more);
            group.children.push_back(MaskRunNode{disc, {}});
            group.children.push_back(FillNode{Shape::rectangle({30, 1, 5, 5}), Color{0.1, 0.9, 0.3, 0.5}});
            group.children.push_back(MaskRunNode{disc, {{{31.3, 3.3, 2.4, 2.4}, tint(31)}}});
            const Node images = testing::withRunsAsImages(group);

            Image background(Size{50, 18}, c.scale);
            fillWithNoise(background, static_cast<std::uint32_t>(frame + 29));
            Image runCached = background;
            Image imagesCached = background;
            Image runUncached = background;
            Image imagesUncached = background;
            render(group, runCached, runCache);
            render(images, imagesCached, imageCache);
            render(group, runUncached);
            render(images, imagesUncached);
            EXPECT_EQ(differingPixels(runCached, imagesCached), 0);
            EXPECT_EQ(differingPixels(runUncached, imagesUncached), 0);
            EXPECT_EQ(differingPixels(runCached, runUncached), 0);
            EXPECT_EQ(runCache.entryCount(), imageCache.entryCount()) << "the same coverages kept";
        }
    }
}

// The root's layer is kept with all its children but the last while they stay the same; every change to them
// (and to the transformation or the target) must draw what drawing afresh draws.
TEST(DrawingRendererExactnessTest, TheKeptRootLayerDrawsWhatDrawingAfreshDraws) {
    auto photo = std::make_shared<Image>(Size{12, 8}, 2);
    fillWithNoise(*photo, 5);
    auto samePlaceOtherPixels = std::make_shared<Image>(Size{12, 8}, 2);
    fillWithNoise(*samePlaceOtherPixels, 6);
    const auto mask = std::make_shared<Node>(FillNode{Shape::ellipse({0, 0, 60, 30}), Color::white()});
    struct Leading {
        Color fill = Color{0.1, 0.1, 0.1, 1};
        double stop = 0.5;
        std::string text = "今天 review";
        std::shared_ptr<Image> image;
        double opacity = 0.8;
        std::shared_ptr<Node> mask;
    };
    const auto frameNode = [](const Leading& leading, int frame) {
        GroupNode root;
        root.clip = Shape::roundedRectangle({1, 1, 78, 38}, 12);
        root.children.push_back(FillNode{Shape::roundedRectangle({1, 1, 78, 38}, 12), leading.fill});
        const std::vector<GradientStop> stops{{0, Color::black()}, {leading.stop, Color::black(0.4)}, {1, Color::black(0)}};
        root.children.push_back(FillNode{Shape::rectangle({0, 0, 80, 12}), LinearGradient{{0, 0}, {0, 12}, stops}});
        GroupNode content;
        content.offset = {4, 6};
        content.opacity = leading.opacity;
        content.mask = leading.mask;
        content.children.push_back(TextNode{leading.text, TextStyle{}, {0, 0, 70, 0}});
        content.children.push_back(ImageNode{leading.image, {40, 12, 12, 8}, 1, BlendMode::normal, std::nullopt});
        root.children.push_back(content);
        // The live part, different in every frame.
        root.children.push_back(FillNode{Shape::ellipse({5.0 + frame * 1.7, 20, 9, 9}), Color{0.3, 0.6, 1, 0.7}});
        return root;
    };
    Leading leading;
    leading.image = photo;
    RenderCache cache;
    bool keptOnce = false;
    for (int frame = 0; frame < 40; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        double scale = 2;
        Size size{80, 40};
        switch (frame) {
            case 5: leading.fill = Color{0.2, 0.1, 0.1, 1}; break;
            case 9: leading.stop = 0.6; break;
            case 13: leading.text = "今天 review!"; break;
            case 17: leading.image = samePlaceOtherPixels; break;
            case 21: leading.opacity = 0.7; break;
            case 25: leading.mask = mask; break;
            default: break;
        }
        if (frame >= 29 && frame < 33) scale = 1;
        if (frame >= 33) size = {84, 40};
        const Node node = frameNode(leading, frame);
        Image afresh(size, scale);
        Image cached(size, scale);
        render(node, afresh);
        render(node, cached, cache);
        EXPECT_EQ(differingPixels(afresh, cached), 0);
        keptOnce = keptOnce || cache.entryCount() > 0;
    }
    EXPECT_TRUE(keptOnce);
}

// The blur works only on the part of the layer it can reach. Two far corner pixels stretch that part over the
// whole image, so the same content blurred with them is the blur of the whole image: around the content both must
// agree bit for bit, and beyond the blur's reach nothing may be left.
TEST(DrawingRendererExactnessTest, BlurOfPartOfTheLayerIsTheBlurOfTheWholeLayer) {
    struct Case {
        const char* name;
        PixelBounds content;  // where the noise lies
        double sigma;
    };
    const Case cases[] = {
        {"in the middle", {90, 50, 30, 14}, 4},
        {"touching the left and top edges", {0, 0, 24, 10}, 6},
        {"touching the right and bottom edges", {170, 100, 30, 20}, 3},
        {"a single pixel, wide blur", {100, 60, 1, 1}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image noise(Size{c.content.width * 1.0, c.content.height * 1.0}, 1);
        fillWithNoise(noise, 11);
        Image alone(Size{200, 120}, 1);
        for (int y = 0; y < c.content.height; ++y) {
            for (int x = 0; x < c.content.width; ++x) {
                alone.data()[(c.content.y + y) * 200 + c.content.x + x] = noise.data()[y * c.content.width + x];
            }
        }
        Image whole = alone;
        const bool contentNearTopLeft = c.content.x < 100 && c.content.y < 60;
        // Far from the content on the other side, so their own blur never reaches it.
        const int cornerX = contentNearTopLeft ? 199 : 0;
        const int cornerY = contentNearTopLeft ? 119 : 0;
        whole.data()[cornerY * 200 + cornerX] = 0x01010101;
        whole.data()[(contentNearTopLeft ? 119 : 0) * 200 + (contentNearTopLeft ? 150 : 40)] = 0x01010101;
        gaussianBlur(alone, c.sigma);
        gaussianBlur(whole, c.sigma);
        const int reach = static_cast<int>(std::ceil(3 * c.sigma)) + 2;
        int differing = 0, leftBeyondReach = 0;
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 200; ++x) {
                const bool nearContent = x >= c.content.x - reach && x < c.content.x + c.content.width + reach &&
                                         y >= c.content.y - reach && y < c.content.y + c.content.height + reach;
                const std::uint32_t pixel = alone.data()[y * 200 + x];
                if (nearContent) {
                    differing += pixel != whole.data()[y * 200 + x] ? 1 : 0;
                } else {
                    leftBeyondReach += pixel != 0 ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(leftBeyondReach, 0);
    }
}

// The box around a layer's pixels that are not transparent, which the blur and the kept layers are cut to: the box
// a pixel-by-pixel search finds, for lone pixels at every place in a row and its groups of eight, within boxes of
// every offset and width, with pixels just outside the box left out and pixels at the image's last column.
TEST(DrawingRendererExactnessTest, OpaqueBoundsAreThoseOfAPixelByPixelSearch) {
    const auto searched = [](const Image& image, const PixelBounds& within) {
        std::optional<PixelBounds> box;
        for (int y = within.y; y < within.y + within.height; ++y) {
            for (int x = within.x; x < within.x + within.width; ++x) {
                if (image.data()[static_cast<std::size_t>(y) * image.pixelWidth() + x] == 0) continue;
                if (!box) {
                    box = PixelBounds{x, y, 1, 1};
                    continue;
                }
                const int right = std::max(box->x + box->width, x + 1);
                const int bottom = std::max(box->y + box->height, y + 1);
                box->x = std::min(box->x, x);
                box->y = std::min(box->y, y);
                box->width = right - box->x;
                box->height = bottom - box->y;
            }
        }
        return box;
    };
    int compared = 0;
    for (const int width : {1, 7, 8, 9, 23, 37}) {
        for (int place = 0; place < width; ++place) {
            Image image(Size{static_cast<double>(width), 5}, 1);
            // A lone pixel in one row, a pair in another, and one in the last row at the last column.
            image.data()[static_cast<std::size_t>(1) * width + place] = 0x01000000u;
            image.data()[static_cast<std::size_t>(2) * width + (place * 5) % width] = 0x00000001u;
            image.data()[static_cast<std::size_t>(2) * width + (width - 1 - place)] = 0xff102030u;
            image.data()[static_cast<std::size_t>(4) * width + width - 1] = 0x80000000u;
            for (int left = 0; left < width; ++left) {
                for (int right = left + 1; right <= width; ++right) {
                    for (const PixelBounds within : {PixelBounds{left, 0, right - left, 5},
                                                     PixelBounds{left, 1, right - left, 2}}) {
                        SCOPED_TRACE("width " + std::to_string(width) + ", pixel at " + std::to_string(place) +
                                     ", within " + std::to_string(left) + "..." + std::to_string(right) + " rows " +
                                     std::to_string(within.y) + "+" + std::to_string(within.height));
                        ++compared;
                        ASSERT_EQ(internal::opaqueBounds(image, within), searched(image, within));
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

// The instruction sets the renderer's own loops are compiled for, named for a test's trace.
struct NamedInstructions {
    const char* name;
    internal::VectorInstructions instructions;
};
constexpr NamedInstructions instructionSets[] = {{"widest instructions", internal::VectorInstructions::widest},
                                                 {"baseline instructions", internal::VectorInstructions::baseline}};

// The blur as it is defined, one channel at a time over the whole image: for each of the three box widths a pass
// along every row, then one down every column, each a running sum in float with outside counted as 0; the
// channels clamped to 0...255 (colour to its alpha) and rounded half away from zero.
void referenceBlur(Image& image, double sigma) {
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4));
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    const auto pass = [](const std::vector<float>& in, std::vector<float>& out, int length, int lines, int step,
                         int lineStep, int radius) {
        const float scale = 1.0f / static_cast<float>(2 * radius + 1);
        for (int line = 0; line < lines; ++line) {
            float sum = 0;
            for (int i = 0; i <= std::min(radius, length - 1); ++i) sum += in[line * lineStep + i * step];
            for (int i = 0; i < length; ++i) {
                out[line * lineStep + i * step] = sum * scale;
                if (i + radius + 1 < length) sum += in[line * lineStep + (i + radius + 1) * step];
                if (i - radius >= 0) sum -= in[line * lineStep + (i - radius) * step];
            }
        }
    };
    std::vector<std::vector<float>> channels(4, std::vector<float>(static_cast<std::size_t>(width * height)));
    for (int c = 0; c < 4; ++c) {
        std::vector<float>& plane = channels[c];
        for (int i = 0; i < width * height; ++i) plane[i] = static_cast<float>((image.data()[i] >> (24 - 8 * c)) & 0xff);
        std::vector<float> scratch(plane.size());
        for (int k = 0; k < 3; ++k) {
            const int radius = ((k < m ? lower : lower + 2) - 1) / 2;
            pass(plane, scratch, width, height, 1, width, radius);
            pass(scratch, plane, height, width, width, 1, radius);
        }
    }
    for (int i = 0; i < width * height; ++i) {
        const float alpha = std::clamp(channels[0][i], 0.0f, 255.0f);
        std::uint32_t value = 0;
        for (int c = 0; c < 4; ++c) {
            const float channel = c == 0 ? alpha : std::min(std::clamp(channels[c][i], 0.0f, 255.0f), alpha);
            value |= static_cast<std::uint32_t>(std::lround(channel)) << (24 - 8 * c);
        }
        image.data()[i] = value;
    }
}

// The renderer's blur moves the four channels together, several rows at a time, on the vector instructions every
// x86-64 processor has or on wider ones, blurs only the alpha of a layer whose pixels are all its alpha times one
// colour of channels 0 or 1 (a white mask, a black shadow), and works only where it can reach; none of this may
// change a bit of what the blur as defined gives: noise of every alpha, such masks at the edges and in boxes of
// every shape, a mask with one pixel of another colour, content at the edges, radii from a pixel to a wide glow,
// boxes narrower and shorter than the blur's reach and rows that do not fill the last group.
TEST(DrawingRendererExactnessTest, BlurGivesThePixelsOfTheBlurDefinedChannelByChannel) {
    // What becomes of each noise pixel: kept, or its alpha times a colour whose channels are 0 or 1.
    enum class Content { noise, white, black, magenta, whiteButOnePixel };
    struct Case {
        const char* name;
        int width;
        int height;
        PixelBounds content;
        Content kind;
        double sigma;
    };
    const Case cases[] = {
        {"noise in the middle", 160, 90, {40, 30, 50, 20}, Content::noise, 4.25},
        {"noise over the whole image, narrow blur", 64, 40, {0, 0, 64, 40}, Content::noise, 0.8},
        {"white mask, wide blur", 220, 120, {30, 50, 150, 12}, Content::white, 9.5},
        {"white mask over the whole image", 37, 23, {0, 0, 37, 23}, Content::white, 4.5},
        {"white mask at the top left edge, tall", 45, 130, {0, 0, 9, 101}, Content::white, 3},
        {"white mask, a single row", 50, 1, {3, 0, 41, 1}, Content::white, 2.5},
        {"white mask, a single column at the right edge", 20, 60, {19, 5, 1, 50}, Content::white, 8.5},
        {"black shadow at the bottom edge", 120, 50, {10, 30, 90, 20}, Content::black, 6},
        {"magenta mask", 70, 66, {20, 9, 31, 40}, Content::magenta, 9},
        {"white mask but for one pixel", 80, 60, {10, 10, 50, 30}, Content::whiteButOnePixel, 4.25},
        {"noise at the bottom right edge", 90, 70, {60, 45, 30, 25}, Content::noise, 3},
        {"a single column, one pixel wide", 30, 200, {14, 0, 1, 200}, Content::noise, 6},
        {"an image smaller than a box's radius", 7, 5, {0, 0, 7, 5}, Content::noise, 9},
        {"a single row", 40, 1, {0, 0, 40, 1}, Content::noise, 2},
    };
    const auto contentPixel = [](Content kind, std::uint32_t noise, bool first) {
        const std::uint32_t alpha = noise >> 24;
        switch (kind) {
            case Content::noise: return noise;
            case Content::white: return alpha * 0x01010101u;
            case Content::black: return alpha << 24;
            case Content::magenta: return alpha * 0x01010001u;
            case Content::whiteButOnePixel: return first ? 0xff80ff80u : alpha * 0x01010101u;
        }
        return noise;
    };
    for (const auto& set : instructionSets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + set.name);
            Image noise(Size{c.content.width * 1.0, c.content.height * 1.0}, 1);
            fillWithNoise(noise, 29);
            Image blurred(Size{c.width * 1.0, c.height * 1.0}, 1);
            for (int y = 0; y < c.content.height; ++y) {
                for (int x = 0; x < c.content.width; ++x) {
                    const std::uint32_t pixel =
                        contentPixel(c.kind, noise.data()[y * c.content.width + x], x == 7 && y == 5);
                    blurred.data()[(c.content.y + y) * c.width + c.content.x + x] = pixel;
                }
            }
            Image expected = blurred;
            (void)internal::blurLayer(blurred, c.sigma, std::nullopt, set.instructions);
            referenceBlur(expected, c.sigma);
            EXPECT_EQ(differingPixels(blurred, expected), 0);
        }
    }
}

// A blur asked for a box of its pixels alone (a glow seen only within its clip) works out fewer values in each
// pass, and the pixels inside that box must be those of the whole blur, bit for bit, with the same box answered:
// boxes inside the content, around it as a clip about a glow's outline is, at each corner of the blur's reach,
// a single pixel, a single row and column, larger than the image and wholly outside what the blur reaches, over
// noise and over a white mask (blurred by its alpha alone), on every instruction set; and so must the pixels a blur
// writes elsewhere (a kept layer's rows) within the box it answers and the box asked for, leaving its image as drawn.
TEST(DrawingRendererExactnessTest, BlurOfABoxOfItsPixelsIsTheWholeBlurThere) {
    struct Case {
        const char* name;
        PixelBounds content;
        bool white;
        double sigma;
        PixelBounds needed;
    };
    const Case cases[] = {
        {"inside the content", {40, 30, 70, 30}, false, 4.25, {55, 38, 30, 12}},
        {"the outline's box within a wide glow of it", {30, 20, 100, 50}, true, 9.5, {36, 26, 88, 38}},
        {"the outline's box within a tight glow of it", {30, 20, 100, 50}, false, 4.25, {36, 26, 88, 38}},
        {"the reach's bottom right corner", {60, 40, 40, 20}, false, 3, {96, 56, 64, 44}},
        {"the reach's top left pixel", {60, 40, 40, 20}, true, 6, {41, 21, 1, 1}},
        {"a single row across", {20, 30, 110, 20}, false, 8.5, {0, 44, 160, 1}},
        {"a single column down", {20, 30, 110, 20}, true, 8.5, {75, 0, 1, 100}},
        {"more than the image", {0, 0, 50, 100}, false, 6, {-20, -10, 200, 140}},
        {"a narrow blur", {10, 10, 60, 60}, false, 0.8, {12, 40, 9, 5}},
        {"wholly outside the reach", {10, 10, 30, 20}, true, 3, {120, 70, 20, 20}},
        {"too narrow to blur", {10, 10, 60, 60}, false, 0.15, {30, 20, 50, 30}},
    };
    for (const auto& set : instructionSets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + set.name);
            Image noise(Size{c.content.width * 1.0, c.content.height * 1.0}, 1);
            fillWithNoise(noise, 37);
            Image whole(Size{160, 100}, 1);
            for (int y = 0; y < c.content.height; ++y) {
                for (int x = 0; x < c.content.width; ++x) {
                    const std::uint32_t pixel = noise.data()[y * c.content.width + x];
                    whole.data()[(c.content.y + y) * 160 + c.content.x + x] =
                        c.white ? (pixel >> 24) * 0x01010101u : pixel;
                }
            }
            Image part = whole;
            const Image drawn = whole;
            const Image original = whole;
            const std::optional<PixelBounds> wholeBox =
                internal::blurLayer(whole, c.sigma, std::nullopt, set.instructions);
            const std::optional<PixelBounds> partBox =
                internal::blurLayer(part, c.sigma, std::nullopt, set.instructions, c.needed);
            EXPECT_EQ(partBox, wholeBox);
            int differing = 0;
            for (int y = std::max(c.needed.y, 0); y < std::min(c.needed.y + c.needed.height, 100); ++y) {
                for (int x = std::max(c.needed.x, 0); x < std::min(c.needed.x + c.needed.width, 160); ++x) {
                    differing += part.data()[y * 160 + x] != whole.data()[y * 160 + x] ? 1 : 0;
                }
            }
            EXPECT_EQ(differing, 0);

            // Written elsewhere (a kept layer's rows, in a buffer that held other pixels before): the pixels of the
            // box answered within the box asked for, each once, and the image left as drawn.
            std::vector<std::uint32_t> rows;
            std::optional<PixelBounds> written;
            int asked = 0;
            const internal::BlurDestination destination = [&](const PixelBounds& box) {
                ++asked;
                written = box;
                rows.assign(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height), 0xdeadbeefu);
                return rows.data();
            };
            const std::optional<PixelBounds> content = internal::opaqueBounds(drawn);
            ASSERT_TRUE(content);
            const std::optional<PixelBounds> intoBox = internal::blurLayerAroundInto(drawn, c.sigma, *content,
                                                                                     destination, set.instructions,
                                                                                     c.needed);
            EXPECT_EQ(intoBox, wholeBox);
            std::optional<PixelBounds> expectedWritten;
            if (wholeBox) {
                const int left = std::max(wholeBox->x, c.needed.x);
                const int top = std::max(wholeBox->y, c.needed.y);
                const int right = std::min(wholeBox->x + wholeBox->width, c.needed.x + c.needed.width);
                const int bottom = std::min(wholeBox->y + wholeBox->height, c.needed.y + c.needed.height);
                if (right > left && bottom > top) expectedWritten = PixelBounds{left, top, right - left, bottom - top};
            }
            EXPECT_EQ(written, expectedWritten);
            EXPECT_EQ(asked, expectedWritten ? 1 : 0);
            int differingInto = 0;
            if (written) {
                for (int y = 0; y < written->height; ++y) {
                    for (int x = 0; x < written->width; ++x) {
                        const std::uint32_t expected = whole.data()[(written->y + y) * 160 + written->x + x];
                        differingInto += rows[static_cast<std::size_t>(y * written->width + x)] != expected ? 1 : 0;
                    }
                }
            }
            EXPECT_EQ(differingInto, 0);
            EXPECT_EQ(differingPixels(drawn, original), 0) << "the image blurred elsewhere was written";
        }
    }
}

// Blurred groups drawn alike frame after frame are blurred once and kept, and so are faded groups painting an
// angular gradient; every change to what they draw, their radius, their opacity, the transformation or the target
// must draw what drawing afresh draws, also for a blur that starts from the layer drawn for the blur before it.
TEST(DrawingRendererExactnessTest, KeptBlurredLayersDrawWhatDrawingAfreshDraws) {
    struct Glow {
        double width = 60;
        double radius = 6;
        double lineWidth = 3;
        Point offset{10, 8};
        double edgeOpacity = 0.4;
    };
    const auto frameNode = [](const Glow& glow, int frame) {
        const Shape outline = Shape::capsule({0, 0, glow.width, 24});
        const ConicGradient gradient{{glow.width / 2, 12}, 0,
                                     evenlySpacedStops({{0.1, 0.8, 0.7, 1}, {0.4, 0.3, 1, 1}, {0.1, 0.8, 0.7, 1}})};
        GroupNode root;
        root.offset = glow.offset;
        // A faded edge in the angular gradient, not blurred: kept as well.
        GroupNode edge;
        edge.opacity = glow.edgeOpacity;
        edge.children.push_back(StrokeNode{outline, gradient, glow.lineWidth / 2});
        root.children.push_back(edge);
        // The outline's glow at two radii: the second blur starts from the layer the first drew.
        GroupNode still;
        still.blurRadius = glow.radius;
        still.opacity = 0.6;
        still.children.push_back(StrokeNode{outline, gradient, glow.lineWidth});
        root.children.push_back(still);
        GroupNode inner = still;
        inner.blurRadius = glow.radius / 2;
        inner.opacity = 0.8;
        root.children.push_back(inner);
        // Later, the same glow once more a pixel aside: the same strokes under another transformation.
        if (frame >= 32) {
            GroupNode aside;
            aside.offset = {1, 0};
            aside.children.push_back(still);
            root.children.push_back(aside);
        }
        // A segment moving along the outline: a new blur every frame.
        GroupNode moving;
        moving.blurRadius = glow.radius / 2;
        StrokeNode segment{outline, Color::white(), glow.lineWidth * 2};
        segment.trimFrom = 0.05 * (frame % 10);
        segment.trimTo = segment.trimFrom + 0.16;
        moving.children.push_back(segment);
        root.children.push_back(moving);
        return root;
    };
    Glow glow;
    RenderCache cache;
    std::size_t entriesAfterSecondFrame = 0;
    for (int frame = 0; frame < 36; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        double scale = 1;
        Size size{90, 40};
        switch (frame) {
            case 6: glow.edgeOpacity = 0.7; break;
            case 8: glow.width = 64; break;
            case 12: glow.radius = 9; break;
            case 16: glow.lineWidth = 4; break;
            case 20: glow.offset = {12, 8}; break;
            default: break;
        }
        if (frame >= 24 && frame < 28) scale = 2;
        if (frame >= 28) size = {96, 40};
        const Node node = frameNode(glow, frame);
        Image afresh(size, scale);
        Image cached(size, scale);
        render(node, afresh);
        render(node, cached, cache);
        EXPECT_EQ(differingPixels(afresh, cached), 0);
        if (frame == 1) entriesAfterSecondFrame = cache.entryCount();
        if (frame == 2) {
            EXPECT_EQ(cache.entryCount(), entriesAfterSecondFrame + 1) << "only the moving segment is blurred again";
        }
    }
}

// The loading glow as the panel collapses into it: an outline that shrinks frame after frame, stroked in an angular
// gradient, faded and blurred at two radii, and swept through a mask of blurred white stretches of it, all clipped
// to the outline, which lies against the target's bottom edge and between pixels, with a blur of a kept layer
// among them. Through one cache, every frame must draw what drawing afresh draws, byte for byte, at 1x and 2x.
TEST(DrawingRendererExactnessTest, AGlowClippedToItsShrinkingOutlineDrawsWhatDrawingAfreshDraws) {
    const std::vector<GradientStop> stops =
        evenlySpacedStops({{0.1, 0.84, 0.74, 1}, {0.43, 0.31, 0.98, 1}, {0.82, 0.39, 0.92, 1}, {0.1, 0.84, 0.74, 1}});
    const auto outlineStroke = [](const Shape& outline, Paint paint, double width) {
        StrokeNode stroke{outline, std::move(paint), width};
        stroke.cap = LineCap::round;
        return stroke;
    };
    const auto blurred = [](Node child, double radius, double opacity) {
        GroupNode group;
        group.children.push_back(std::move(child));
        group.blurRadius = radius;
        group.opacity = opacity;
        return group;
    };
    const auto frameNode = [&](int frame) {
        const double t = std::min(frame, 9) / 9.0;
        const Size panel{150 - 90 * t, 56 - 28 * t};
        const Shape outline = Shape::capsule({0, 0, panel.width, panel.height});
        const ConicGradient gradient{{panel.width / 2, panel.height / 2}, 0, stops};
        const auto glowStroke = [&](double edgeOpacity, double glowOpacity) {
            GroupNode group;
            GroupNode edge;
            edge.opacity = edgeOpacity;
            edge.children.push_back(outlineStroke(outline, gradient, 3.5));
            group.children.push_back(edge);
            group.children.push_back(blurred(outlineStroke(outline, gradient, 7), 17, glowOpacity));
            group.children.push_back(blurred(outlineStroke(outline, gradient, 7), 8.5, glowOpacity));
            return group;
        };
        GroupNode stack;
        stack.children.push_back(glowStroke(0.11, 0.05));
        // A blur of a kept layer, whose stroke reaches past the clip's box: the blur carries it inside.
        GroupNode faded;
        faded.opacity = 0.6;
        faded.children.push_back(outlineStroke(outline, gradient, 9));
        stack.children.push_back(blurred(faded, 5, 0.7));
        GroupNode sweep;
        sweep.children.push_back(glowStroke(0.78, 1));
        GroupNode mask;
        const double from = std::fmod(0.3 + frame * 0.07, 1.0);
        for (const auto& [start, end] : {std::pair{from, std::min(from + 0.16, 1.0)}, std::pair{0.0, from - 0.84}}) {
            if (end <= start) continue;
            StrokeNode wide = outlineStroke(outline, Color::white(), 15);
            wide.trimFrom = start;
            wide.trimTo = end;
            StrokeNode tight = outlineStroke(outline, Color::white(), 9.3);
            tight.trimFrom = start;
            tight.trimTo = end;
            mask.children.push_back(blurred(wide, 19, 1));
            mask.children.push_back(blurred(tight, 9, 1));
        }
        sweep.mask = std::make_shared<const Node>(mask);
        stack.children.push_back(sweep);
        stack.clip = outline;
        GroupNode glow;
        glow.offset = {(170 - panel.width) / 2 + 0.37, 72 - panel.height};
        glow.opacity = std::min(0.2 + 0.1 * frame, 1.0);
        glow.children.push_back(stack);
        GroupNode root;
        root.children.push_back(FillNode{Shape::rectangle({0, 0, 170, 72}), Color{0.05, 0.05, 0.07, 1}});
        root.children.push_back(glow);
        return Node(root);
    };
    for (const double scale : {1.0, 2.0}) {
        RenderCache cache;
        for (int frame = 0; frame < 12; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame) + " at scale " + std::to_string(scale));
            const Node node = frameNode(frame);
            Image afresh(Size{170, 72}, scale);
            render(node, afresh);
            Image cached(Size{170, 72}, scale);
            render(node, cached, cache);
            EXPECT_EQ(differingPixels(afresh, cached), 0);
        }
    }
}

// A blurred layer drawn under a shaped clip is blurred and kept only within the clip's box, and must not serve a
// canvas that shows more of it: the same glow (the same strokes, radius, transformation and target) drawn clipped to
// its outline, then unclipped, clipped again, under a wider clip and a narrower one, through one cache, must draw
// what drawing afresh draws, byte for byte, frame after frame.
TEST(DrawingRendererExactnessTest, AGlowKeptWithinItsClipServesOnlyCanvasesShowingNoMoreOfIt) {
    const Shape outline = Shape::capsule({20, 14, 110, 36});
    const ConicGradient gradient{{75, 32}, 0, evenlySpacedStops({{0.1, 0.84, 0.74, 1}, {0.82, 0.39, 0.92, 1}})};
    const auto frameNode = [&](std::optional<Shape> clip) {
        GroupNode stack;
        for (const Paint& paint : {Paint(gradient), Paint(Color::white(0.9))}) {
            GroupNode glow;
            glow.blurRadius = 17;
            glow.opacity = 0.8;
            glow.children.push_back(StrokeNode{outline, paint, 7});
            stack.children.push_back(glow);
        }
        stack.clip = clip;
        GroupNode root;
        root.children.push_back(FillNode{Shape::rectangle({0, 0, 150, 64}), Color{0.05, 0.05, 0.07, 1}});
        root.children.push_back(stack);
        return Node(root);
    };
    const std::optional<Shape> frames[] = {
        outline,
        std::nullopt,
        outline,
        Shape::roundedRectangle({8, 4, 134, 56}, 12),
        Shape::capsule({40, 20, 70, 24}),
    };
    RenderCache cache;
    for (std::size_t frame = 0; frame < std::size(frames); ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Node node = frameNode(frames[frame]);
        Image afresh(Size{150, 64}, 1);
        render(node, afresh);
        Image cached(Size{150, 64}, 1);
        render(node, cached, cache);
        EXPECT_EQ(differingPixels(afresh, cached), 0);
    }
}

// The angular gradient's colour at a point, worked out exactly: location 0 at the start angle, clockwise on screen
// (y down), the stops blended linearly.
Color angularColorAt(const ConicGradient& gradient, double x, double y) {
    double turn = (std::atan2(y - gradient.center.y, x - gradient.center.x) -
                   gradient.startAngleDegrees * M_PI / 180) / (2 * M_PI);
    turn -= std::floor(turn);
    const std::vector<GradientStop>& stops = gradient.stops;
    if (turn <= stops.front().location) return stops.front().color;
    for (std::size_t i = 1; i < stops.size(); ++i) {
        if (turn <= stops[i].location) {
            const GradientStop& a = stops[i - 1];
            const GradientStop& b = stops[i];
            const double t = b.location > a.location ? (turn - a.location) / (b.location - a.location) : 1;
            const auto mix = [t](double from, double to) { return from + (to - from) * t; };
            return {mix(a.color.red, b.color.red), mix(a.color.green, b.color.green), mix(a.color.blue, b.color.blue),
                    mix(a.color.alpha, b.color.alpha)};
        }
    }
    return stops.back().color;
}

// Shapes filled and stroked with an angular gradient against the gradient worked out exactly: each pixel's colour
// is the mean of the gradient over the pixel (8 × 8 samples), laid down through the coverage Cairo gives the same
// shape painted white. Pixels nearer the centre than 15 device pixels are left out: there one pixel spans a wide
// arc of the turn and the renderer takes the colour at the pixel's centre, which the loading glow (drawn along its
// surface's outline, far from the centre) never shows.
TEST(DrawingRendererExactnessTest, AngularGradientsGiveTheGradientsColoursOnEveryCoveredPixel) {
    const std::vector<GradientStop> glowStops = evenlySpacedStops({{0.10, 0.84, 0.74, 1},
                                                                   {0.12, 0.48, 1.00, 1},
                                                                   {0.43, 0.31, 0.98, 1},
                                                                   {0.82, 0.39, 0.92, 1},
                                                                   {0.18, 0.34, 0.96, 1},
                                                                   {0.10, 0.84, 0.74, 1}});
    struct Case {
        std::string name;
        Shape shape;
        std::optional<StrokeNode> stroke;  // the shape's stroke, paint aside; none: the shape is filled
        double startAngleDegrees;
    };
    const auto stroke = [](double width, LineCap cap, LineJoin join) {
        StrokeNode node;
        node.lineWidth = width;
        node.cap = cap;
        node.join = join;
        return node;
    };
    const Rect capsule{12, 10, 150, 44};
    const Rect box{12, 10, 180, 90};
    const std::vector<Case> cases = {
        {"capsule stroked like the glow's edge", Shape::capsule(capsule),
         stroke(3.5, LineCap::round, LineJoin::round), 0},
        {"capsule stroked wide", Shape::capsule(capsule), stroke(7, LineCap::round, LineJoin::round), -90},
        {"capsule filled", Shape::capsule(capsule), std::nullopt, 37.5},
        {"rounded rectangle stroked", Shape::roundedRectangle(box, 18), stroke(7, LineCap::butt, LineJoin::miter),
         200},
        {"rounded rectangle filled", Shape::roundedRectangle(box, 24), std::nullopt, -90},
        // Outlines whose stroke covers only a band along them, told without drawing it: the glow's outline at a
        // place between pixels, sharp corners with miter joins, corners tighter than half the line, an outline
        // narrower than its line, and one partly beyond the target's left edge.
        {"the glow's outline between pixels", Shape::roundedRectangle({32.988, 7.207, 354.024, 92.793}, 25.518),
         stroke(7, LineCap::round, LineJoin::miter), 0},
        {"rectangle with miter joins", Shape::rectangle({20.5, 15.25, 120.3, 60.6}),
         stroke(15, LineCap::round, LineJoin::miter), 45},
        {"rounded rectangle with corners tighter than half the line",
         Shape::roundedRectangle({18.3, 12.7, 140, 70.2}, 2.5), stroke(9.3, LineCap::round, LineJoin::miter), 10},
        {"capsule narrower than its line", Shape::capsule({60.6, 40.2, 90.4, 5.1}), stroke(15, LineCap::round,
                                                                                         LineJoin::miter), 0},
        {"capsule beyond the left edge", Shape::capsule({-30.4, 20.1, 160, 48}), stroke(7, LineCap::round,
                                                                                       LineJoin::miter), 300},
        // A sharp miter join: its spike reaches about 15 points above the points, where the colour has moved on.
        {"polyline with a miter spike", Shape::polyline({{40, 140}, {60, 40}, {80, 140}, {170, 60}}),
         stroke(6, LineCap::square, LineJoin::miter), 90},
    };
    for (const Case& c : cases) {
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE(c.name + " at scale " + std::to_string(scale));
            const Point center{c.shape.rect.x + c.shape.rect.width / 2, c.shape.rect.y + c.shape.rect.height / 2};
            const ConicGradient gradient{center, c.startAngleDegrees, glowStops};
            const auto nodeWith = [&c](const Paint& paint) -> Node {
                if (!c.stroke) return FillNode{c.shape, paint};
                StrokeNode node = *c.stroke;
                node.shape = c.shape;
                node.paint = paint;
                return node;
            };
            const Size size{c.shape.rect.maxX() + 20, c.shape.rect.maxY() + 20};
            Image drawn(size, scale);
            Image coverage(size, scale);
            render(nodeWith(gradient), drawn);
            render(nodeWith(Color::white()), coverage);
            constexpr int samples = 8;
            int compared = 0;
            int paintedOutside = 0;
            int notPaintedThroughItsCoverage = 0;
            int worst = 0;
            std::string worstPlace;
            for (int y = 0; y < drawn.pixelHeight(); ++y) {
                for (int x = 0; x < drawn.pixelWidth(); ++x) {
                    const std::size_t index = static_cast<std::size_t>(y) * drawn.pixelWidth() + x;
                    const double alpha = (coverage.data()[index] >> 24) / 255.0;
                    if (alpha == 0) {
                        if (drawn.data()[index] != 0) ++paintedOutside;
                        continue;
                    }
                    // The gradient is opaque: every pixel the shape covers at all has a colour, laid down through
                    // the whole of its coverage.
                    if (drawn.data()[index] >> 24 != coverage.data()[index] >> 24) ++notPaintedThroughItsCoverage;
                    if (std::hypot(x + 0.5 - center.x * scale, y + 0.5 - center.y * scale) < 15) continue;
                    double mean[3] = {0, 0, 0};
                    for (int sy = 0; sy < samples; ++sy) {
                        for (int sx = 0; sx < samples; ++sx) {
                            const Color color = angularColorAt(gradient, (x + (sx + 0.5) / samples) / scale,
                                                               (y + (sy + 0.5) / samples) / scale);
                            mean[0] += color.red;
                            mean[1] += color.green;
                            mean[2] += color.blue;
                        }
                    }
                    const std::uint32_t pixel = drawn.data()[index];
                    const double expected[4] = {alpha * 255, alpha * mean[0] / (samples * samples) * 255,
                                                alpha * mean[1] / (samples * samples) * 255,
                                                alpha * mean[2] / (samples * samples) * 255};
                    const int actual[4] = {static_cast<int>(pixel >> 24), static_cast<int>(pixel >> 16 & 0xff),
                                           static_cast<int>(pixel >> 8 & 0xff), static_cast<int>(pixel & 0xff)};
                    for (int channel = 0; channel < 4; ++channel) {
                        const int difference =
                            static_cast<int>(std::ceil(std::abs(actual[channel] - expected[channel]) - 1e-9));
                        if (difference > worst) {
                            worst = difference;
                            worstPlace = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                                         std::to_string(channel);
                        }
                    }
                    ++compared;
                }
            }
            EXPECT_GT(compared, 500) << "the shape covers the target";
            EXPECT_EQ(paintedOutside, 0) << "pixels the shape does not cover stay transparent";
            EXPECT_EQ(notPaintedThroughItsCoverage, 0) << "pixels the shape covers are painted as far as it covers them";
            EXPECT_LE(worst, 2) << "worst at " << worstPlace;
        }
    }
}

// An angular gradient's colour is looked up at the turn's entry in a table; the entry worked out from a polynomial
// must be the one the library's arc tangent gives, everywhere: pixel centres all round the centre, near and far,
// and points laid right on the steps between two entries and on the start of the turn, where the polynomial's
// small error would round the other way.
TEST(DrawingRendererExactnessTest, AngularGradientEntriesAreThoseOfTheArcTangent) {
    constexpr int steps = 4096;
    int compared = 0;
    int differing = 0;
    const auto check = [&](double dx, double dy, double start) {
        ++compared;
        if (internal::conicTableIndex(dx, dy, start, steps) != internal::conicTableIndexExactly(dx, dy, start, steps)) {
            ++differing;
        }
    };
    for (const double start : {0.0, 1.3, -2.0, 2 * std::numbers::pi}) {
        for (int y = -300; y < 300; y += 3) {
            for (int x = -420; x < 420; x += 3) check(x + 0.5 - 0.25, y + 0.5 - 0.375, start);
        }
        for (int k = 0; k <= steps; ++k) {
            const double angle = start + 2 * std::numbers::pi * (k - 0.5) / steps;
            for (const double radius : {1.0, 37.0, 211.5, 1900.0}) {
                check(radius * std::cos(angle), radius * std::sin(angle), start);
                check(radius * std::cos(angle + 1e-12), radius * std::sin(angle + 1e-12), start);
                check(radius * std::cos(angle - 1e-12), radius * std::sin(angle - 1e-12), start);
            }
        }
        for (const double d : {0.0, -0.0, 1.0, -1.0, 5e-320}) {
            check(d, 0.0, start);
            check(d, -0.0, start);
            check(0.0, d, start);
            check(-0.0, d, start);
        }
    }
    EXPECT_GT(compared, 100000);
    EXPECT_EQ(differing, 0);
}

// A row of pixels' entries worked out several at a time: each pixel's centre taken to user space by Cairo, less the
// centre, must give the entry of the pixel worked out alone, on every instruction set: at 1x and 2x, placed between
// pixels, turned (where the order of Cairo's products and sums shows), rows through the centre (points on its axes,
// signed zeros, the centre itself on a pixel's centre), a turn started so far round that the library's arc tangent
// must answer, and runs of every length the lanes leave over.
TEST(DrawingRendererExactnessTest, AngularGradientRowsAreTheEntriesOfEachPixel) {
    constexpr int steps = 4096;
    struct Case {
        const char* name;
        cairo_matrix_t toDevice;
        Point center;
        double start;
    };
    const Case cases[] = {
        {"1x between pixels", {1, 0, 0, 1, 24.37, 7.5}, {75.5, 24}, 0},
        {"2x", {2, 0, 0, 2, 10.25, 3}, {60.25, 18.5}, 1.3},
        {"centre on a pixel's centre", {1, 0, 0, 1, 0, 0}, {40.5, 20.5}, -2.0},
        {"turn started far round", {1, 0, 0, 1, 3, 1}, {50, 30}, 1e10},
        {"mirrored", {-1, 0, 0, 1, 160, 0}, {61.3, 19.1}, 2 * std::numbers::pi},
        {"turned and between pixels", {0.8660254, 0.5, -0.5, 0.8660254, 40.3, -10.7}, {70.2, 15.9}, 0.4},
    };
    int compared = 0;
    for (const auto& set : instructionSets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + set.name);
            cairo_matrix_t toUser = c.toDevice;
            ASSERT_EQ(cairo_matrix_invert(&toUser), CAIRO_STATUS_SUCCESS);
            const std::array<double, 6> matrix{toUser.xx, toUser.yx, toUser.xy, toUser.yy, toUser.x0, toUser.y0};
            int differing = 0;
            for (int y = 0; y < 70; ++y) {
                for (const auto& [first, count] : {std::pair{0, 170}, std::pair{3, 1}, std::pair{37, 2}, std::pair{38, 3},
                                                   std::pair{59, 5}, std::pair{77, 7}, std::pair{101, 9}}) {
                    std::vector<int> entries(static_cast<std::size_t>(count));
                    internal::conicTableRow(matrix, c.center.x, c.center.y, y, first, count, c.start, steps,
                                            entries.data(), set.instructions);
                    for (int i = 0; i < count; ++i) {
                        double x = first + i + 0.5;
                        double userY = y + 0.5;
                        cairo_matrix_transform_point(&toUser, &x, &userY);
                        ++compared;
                        differing += entries[i] != internal::conicTableIndex(x - c.center.x, userY - c.center.y,
                                                                              c.start, steps)
                                         ? 1
                                         : 0;
                    }
                }
            }
            EXPECT_EQ(differing, 0);
        }
    }
    EXPECT_GT(compared, 100000);
}

// A masked group's mask layer, lent by the cache and handed back, must leave no trace in the layers lent after it:
// here a blurred group drawn afresh every frame right after a moving mask.
TEST(DrawingRendererExactnessTest, MaskLayersLentByTheCacheDrawWhatDrawingAfreshDraws) {
    RenderCache cache;
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        GroupNode masked;
        masked.children.push_back(FillNode{Shape::rectangle({0, 0, 120, 40}), Color{0.2, 0.6, 1, 1}});
        masked.mask = std::make_shared<const Node>(
            StrokeNode{Shape::capsule({4 + frame * 7.0, 4, 40, 30}), Color::white(0.8), 6});
        GroupNode blurred;
        blurred.blurRadius = 4;
        StrokeNode segment{Shape::capsule({10, 8, 100, 24}), Color::white(), 3};
        segment.trimTo = 0.2 + 0.1 * frame;
        blurred.children.push_back(segment);
        GroupNode root;
        root.children.push_back(masked);
        root.children.push_back(blurred);
        Image afresh(Size{120, 40}, 2);
        Image cached(Size{120, 40}, 2);
        render(root, afresh);
        render(root, cached, cache);
        EXPECT_EQ(differingPixels(afresh, cached), 0);
    }
}

// A masked group whose mask is transparent outside a box (the loading glow's sweep) is drawn and composited only
// within that box through the cache: frame after frame, over a background of all sorts of pixels, what it draws
// must be what drawing afresh draws, byte for byte, wherever the mask lies (inside, partly off the layer, at its
// edge, nowhere), whatever reaches into the box from outside it (a blur, a shape's clipped edge), whatever the
// blend and opacity, drawn whole or within a region.
TEST(DrawingRendererExactnessTest, GroupsMaskedWithinABoxDrawWhatDrawingAfreshDraws) {
    struct Case {
        std::string name;
        Rect mask;  // where the mask's blurred stroke lies (points)
        double maskBlur;
        BlendMode blend;
        double opacity;
    };
    const std::vector<Case> cases{
        {"inside", {30, 10, 30, 20}, 3, BlendMode::normal, 1},
        {"partly off the layer's left and top", {-12, -8, 30, 20}, 3, BlendMode::normal, 0.8},
        {"partly off the right and bottom, screened", {80, 30, 30, 20}, 4, BlendMode::screen, 0.7},
        {"at the bottom edge, added", {20, 44, 60, 4}, 1.5, BlendMode::plusLighter, 1},
        {"nowhere on the layer", {140, 60, 20, 10}, 3, BlendMode::normal, 1},
        {"not blurred, narrow", {47.3, 20.6, 3.1, 2.2}, 0, BlendMode::normal, 0.9},
    };
    auto background = std::make_shared<Image>(Size{96, 48}, 2);
    fillWithNoise(*background, 11);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RenderCache cache;
        for (int frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            const double shift = frame * 1.7;
            // What the mask lets through: a blurred glow along the whole outline, a shape clipped to a
            // capsule whose edge crosses the mask's rows, and a faded fill.
            GroupNode content;
            GroupNode glow;
            glow.blurRadius = 6;
            glow.children.push_back(StrokeNode{Shape::capsule({6, 6, 84, 36}), Color{0.2, 0.6, 1, 1}, 4});
            content.children.push_back(glow);
            GroupNode clipped;
            clipped.clip = Shape::capsule({10 + shift, 4, 70, 40});
            clipped.children.push_back(FillNode{Shape::rectangle({0, 0, 96, 48}), Color{0.9, 0.3, 0.5, 0.6}});
            content.children.push_back(clipped);
            GroupNode faded;
            faded.opacity = 0.5;
            faded.children.push_back(FillNode{Shape::ellipse({20, 12, 50, 26}), Color{0.1, 1, 0.4, 1}});
            content.children.push_back(faded);
            GroupNode mask;
            GroupNode blurredMask;
            blurredMask.blurRadius = test.maskBlur;
            StrokeNode trimmed{Shape::capsule({test.mask.x + shift, test.mask.y, test.mask.width, test.mask.height}),
                               Color::white(), 3};
            trimmed.trimFrom = 0.1 * frame;
            trimmed.trimTo = 0.1 * frame + 0.5;
            blurredMask.children.push_back(trimmed);
            mask.children.push_back(blurredMask);
            content.mask = std::make_shared<const Node>(mask);
            content.blend = test.blend;
            content.opacity = test.opacity;
            GroupNode root;
            root.children.push_back(ImageNode{background, {0, 0, 96, 48}, 1, BlendMode::normal, std::nullopt});
            root.children.push_back(content);
            const Node node = root;
            const double scale = frame % 2 == 0 ? 2 : 1;
            Image afresh(Size{96, 48}, scale);
            render(node, afresh);
            Image cached(Size{96, 48}, scale);
            render(node, cached, cache);
            EXPECT_EQ(differingPixels(afresh, cached), 0);
            const PixelBounds region{static_cast<int>(20 * scale), static_cast<int>(6 * scale),
                                     static_cast<int>(50 * scale), static_cast<int>(30 * scale)};
            Image redrawn(Size{96, 48}, scale);
            fillWithNoise(redrawn, static_cast<std::uint32_t>(frame + 1));
            const Image before = redrawn;
            renderRegion(node, redrawn, cache, region);
            int wrong = 0;
            for (int y = 0; y < redrawn.pixelHeight(); ++y) {
                for (int x = 0; x < redrawn.pixelWidth(); ++x) {
                    const std::size_t at = static_cast<std::size_t>(y) * redrawn.pixelWidth() + x;
                    const bool inside = x >= region.x && x < region.x + region.width && y >= region.y &&
                                        y < region.y + region.height;
                    wrong += redrawn.data()[at] != (inside ? afresh : before).data()[at] ? 1 : 0;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// A region drawn again draws the groups' layers (faded, blended, masked, clipped to a shape, nested) only within it,
// in layers the cache lends and takes back: inside the region the pixels must be those of the frame drawn whole,
// byte for byte, outside it those the image held, frame after frame through one cache, whatever the regions, the
// scale, and whether the root's leading children are kept or change. A blurred group needs its layer beyond the
// region, and tinted dots under a clip that opens between pixels are partly outside it.
TEST(DrawingRendererExactnessTest, RegionsDrawnThroughLayersMatchTheFrameDrawnWhole) {
    auto photo = std::make_shared<Image>(Size{12, 8}, 2);
    fillWithNoise(*photo, 3);
    auto disc = std::make_shared<Image>(Size{2.4, 2.4}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.4, 2.4}), Color::white()}, *disc);
    const auto mask = std::make_shared<Node>(FillNode{Shape::ellipse({0, 0, 50, 24}), Color::white()});
    const auto frameNode = [&](int frame) {
        const double t = frame * 1.3;
        GroupNode root;
        root.clip = Shape::roundedRectangle({1, 1, 94, 46}, 14);
        // Faded now and then, as the panel is while it shows and hides.
        root.opacity = frame % 5 == 3 ? 0.85 : 1;
        root.children.push_back(FillNode{Shape::roundedRectangle({1, 1, 94, 46}, 14), Color{0.1, 0.1, 0.12, 1}});
        // Paint beyond the rounded clip, which only the clip keeps out of its corners.
        root.children.push_back(FillNode{Shape::rectangle({0, 0, 96, 48}), Color{0.3, 0.1, 0.5, 0.4}});
        // Leading children that change every fourth frame, so the kept root layer is used, dropped and made again.
        GroupNode faded;
        faded.opacity = 0.8;
        faded.offset = {2.0 + (frame / 4) % 2, 3};
        GroupNode masked;
        masked.mask = mask;
        masked.children.push_back(FillNode{Shape::rectangle({0, 0, 60, 30}), Color{0.9, 0.4, 0.1, 0.9}});
        masked.children.push_back(ImageNode{photo, {20, 6, 12, 8}, 0.9, BlendMode::normal, std::nullopt});
        faded.children.push_back(masked);
        GroupNode blurred;
        blurred.blurRadius = 3;
        blurred.children.push_back(FillNode{Shape::ellipse({64, 4, 14, 10}), Color{0.2, 0.8, 1, 1}});
        faded.children.push_back(blurred);
        root.children.push_back(faded);
        // The live part: a screened, faded group clipped to a shape, and dots under a clip that opens between pixels.
        GroupNode live;
        live.blend = BlendMode::screen;
        live.opacity = 0.9;
        live.clip = Shape::capsule({8, 26, 80, 18});
        live.children.push_back(FillNode{Shape::ellipse({10 + t, 28, 20, 14}), Color{0.3, 0.6, 1, 0.7}});
        GroupNode glow;
        glow.blurRadius = 4;
        glow.children.push_back(FillNode{Shape::ellipse({56 - t, 30, 12, 9}), Color{1, 0.9, 0.3, 1}});
        live.children.push_back(glow);
        GroupNode dots;
        const double reveal = std::min(1.0, 0.1 + frame * 0.07);
        dots.clip = Shape::rectangle({48 - 40 * reveal, 26.3, 80 * reveal, 17.1});
        for (int i = 0; i < 48; ++i) {
            const double alpha = 0.2 + 0.6 * std::abs(std::sin(i * 0.7 + t));
            dots.children.push_back(ImageNode{disc, {8.3 + (i % 16) * 5, 27.3 + (i / 16) * 5, 2.4, 2.4}, 1,
                                              BlendMode::normal, Color{0.8, 0.9, 1, alpha}});
        }
        live.children.push_back(dots);
        root.children.push_back(live);
        return Node(root);
    };
    // Some drawn (with their margin) wholly inside the root's rounded clip, which is then left out: between its
    // straight sides, and reaching into a corner's square just within its arc (the top left, the bottom right);
    // one just beyond the arc, which the clip cuts; one whose middle rows the clip covers wholly and whose top and
    // bottom rows it cuts; one at the layer's side, which it cuts in every row; one whose top rows the clip cuts (above
    // its top edge) and whose bottom rows it covers; one whose top rows it covers and whose bottom rows, along the panel's bottom
    // edge and in its corners, it cuts (as around the panel's waveform). Every region is drawn at 2x, and at 1x in
    // the last frames.
    const PixelBounds regions[] = {{30, 50, 120, 40}, {0, 0, 200, 100}, {70, 10, 40, 30}, {120, 52, 30, 30},
                                   {3, 60, 60, 30},   {150, 0, 50, 20},  {16, 16, 40, 30}, {130, 50, 46, 30},
                                   {6, 6, 40, 30},    {10, 20, 172, 70}, {0, 2, 192, 60}, {40, 0, 112, 50},
                                   {10, 40, 172, 56}};
    RenderCache cache;
    for (int frame = 0; frame < 52; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const double scale = frame >= 39 ? 1 : 2;
        const Node node = frameNode(frame);
        Image whole(Size{96, 48}, scale);
        render(node, whole);
        const auto regionAt = [&](int index) {
            const PixelBounds region = regions[static_cast<std::size_t>(index) % std::size(regions)];
            return scale == 1 ? PixelBounds{region.x / 2, region.y / 2, region.width / 2, region.height / 2} : region;
        };
        // The last frame's region first, as the waveform's is drawn again frame after frame with what the cache
        // kept for it, then this frame's.
        std::vector<PixelBounds> drawnRegions;
        if (frame > 0 && frame != 39) drawnRegions.push_back(regionAt(frame - 1));
        drawnRegions.push_back(regionAt(frame));
        for (const PixelBounds& region : drawnRegions) {
            Image redrawn(Size{96, 48}, scale);
            fillWithNoise(redrawn, static_cast<std::uint32_t>(frame * 7 + region.x));
            const Image before = redrawn;
            renderRegion(node, redrawn, cache, region);
            int wrongInside = 0;
            int wrongOutside = 0;
            for (int y = 0; y < redrawn.pixelHeight(); ++y) {
                for (int x = 0; x < redrawn.pixelWidth(); ++x) {
                    const std::size_t at = static_cast<std::size_t>(y) * redrawn.pixelWidth() + x;
                    const bool inside =
                        x >= region.x && x < region.x + region.width && y >= region.y && y < region.y + region.height;
                    if (inside && redrawn.data()[at] != whole.data()[at]) ++wrongInside;
                    if (!inside && redrawn.data()[at] != before.data()[at]) ++wrongOutside;
                }
            }
            EXPECT_EQ(wrongInside, 0);
            EXPECT_EQ(wrongOutside, 0);
        }
    }
}

// A cache full of coverages forgets them all in the middle of a frame; the notes of what each dot used, which the
// next frame takes for dots drawn again alike, must forget them too.
TEST(DrawingRendererExactnessTest, DotsDrawnAgainAfterTheCacheForgetsItsCoveragesMatchDrawingAfresh) {
    auto disc = std::make_shared<Image>(Size{2.4, 2.4}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.4, 2.4}), Color::white()}, *disc);
    const auto dots = [&](int count, double shift, int frame) {
        GroupNode group;
        for (int i = 0; i < count; ++i) {
            const Color tint{0.3, 0.2 + 0.0005 * i, 0.9, 0.3 + 0.1 * (frame % 3)};
            group.children.push_back(ImageNode{
                disc, {(i % 40) * 2.5 + shift, (i / 40) * 2.6, 2.4, 2.4}, 1, BlendMode::normal, tint});
        }
        return Node(group);
    };
    RenderCache cache;
    // 1,000 placements, then 1,500 others, which fill the cache part way through, drawn three times.
    const int counts[] = {1000, 1500, 1500, 1500};
    const double shifts[] = {0, 0.37, 0.37, 0.37};
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Node node = dots(counts[frame], shifts[frame], frame);
        Image cached(Size{101, 101}, 2);
        Image afresh(Size{101, 101}, 2);
        fillWithNoise(cached, static_cast<std::uint32_t>(frame));
        fillWithNoise(afresh, static_cast<std::uint32_t>(frame));
        render(node, cached, cache);
        render(node, afresh);
        EXPECT_EQ(differingPixels(cached, afresh), 0);
    }
}

TEST(DrawingRendererExactnessTest, RenderCacheStaysBounded) {
    auto disc = std::make_shared<Image>(Size{2.5, 2.5}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.5, 2.5}), Color::white()}, *disc);
    struct Case {
        const char* name;
        std::optional<Color> tint;
        double size;  // drawn in points, at 2x
        std::size_t fewest;
        std::size_t most;
    };
    const Case cases[] = {
        {"tinted masks", Color{1, 0, 0, 0.5}, 2.4, 1000, 2048},
        {"images shrunk a lot", std::nullopt, 0.8, 200, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderCache cache;
        Image image(Size{100, 100}, 2);
        std::size_t largest = 0;
        // Five thousand placements, every one new.
        for (int frame = 0; frame < 5; ++frame) {
            GroupNode dots;
            for (int i = 0; i < 1000; ++i) {
                const double x = (i % 40) * 2.5 + frame * 0.013;
                const double y = (i / 40) * 3.5;
                dots.children.push_back(ImageNode{disc, {x, y, c.size, c.size}, 1, BlendMode::normal, c.tint});
            }
            render(dots, image, cache);
            largest = std::max(largest, cache.entryCount());
        }
        EXPECT_GE(largest, c.fewest);
        EXPECT_LE(largest, c.most);
    }
}

}  // namespace
}  // namespace kestrova::drawing
