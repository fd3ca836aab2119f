/*
 * Renders small node trees into in-memory images and checks single pixels, drawn bounds, whole
 * buffers, PNG bytes and the printed form of a tree. Shapes are given in points, while probes and
 * bounds are in pixels, so a probe must be multiplied by the image's scale. Tests of geometry,
 * gradients, blur and groups sample with a tolerance or a threshold. The two tests of enlarged
 * images instead build a second image through Cairo on the same background and demand identical
 * bytes. Those comparisons mean something only while both images start from the same background
 * and get the same frame, opacity, blend and clips.
 */
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"
#include "CairoReference.h"

namespace kestrova::drawing {
namespace {

constexpr double tolerance = 0.02;

// Uses the non-fatal EXPECT form, so one bad sample reports every channel that is off and the test
// goes on to its next probe. The text in `what` is the only thing that tells samples apart in the
// output, since the failing line is always in this helper.
void expectColor(const Color& actual, const Color& expected, const std::string& what) {
    EXPECT_NEAR(actual.red, expected.red, tolerance) << what;
    EXPECT_NEAR(actual.green, expected.green, tolerance) << what;
    EXPECT_NEAR(actual.blue, expected.blue, tolerance) << what;
    EXPECT_NEAR(actual.alpha, expected.alpha, tolerance) << what;
}

// Wraps the children in a group whose other fields keep their defaults, so the group adds nothing
// of its own that a test would have to allow for.
Node group(std::vector<Node> children) {
    GroupNode node;
    node.children = std::move(children);
    return node;
}

TEST(DrawingRendererTest, FillsShapesAtTheImageScale) {
    // A Size is in points and the second argument is pixels per point: 40 by 20 points at 2 gives
    // 80 by 40 pixels.
    Image image(Size{40, 20}, 2);
    ASSERT_EQ(image.pixelWidth(), 80);
    ASSERT_EQ(image.pixelHeight(), 40);
    render(group({FillNode{Shape::rectangle({0, 0, 10, 10}), Color{1, 0, 0, 1}},
                  FillNode{Shape::ellipse({20, 0, 20, 20}), Color{0, 0, 1, 0.5}}}),
           image);
    expectColor(image.pixel(19, 19), {1, 0, 0, 1}, "inside the rectangle (last pixel of 10 points at 2x)");
    // Ten points end exactly on the boundary before pixel 20, so no pixel is partly covered and
    // the alpha can be compared with zero exactly.
    EXPECT_EQ(image.pixel(20, 5).alpha, 0) << "right of the rectangle";
    // pixel() gives the colour without the alpha multiplied in: a half transparent blue reads back
    // as blue 1 with alpha 0.5, not as blue 0.5.
    expectColor(image.pixel(60, 20), {0, 0, 1, 0.5}, "centre of the ellipse");
    // The ellipse is a circle of radius 20 pixels about (60, 20). The middle of pixel (41, 1) lies
    // 18.5 pixels away on both axes, about 26 in all, so it is well outside.
    EXPECT_EQ(image.pixel(41, 1).alpha, 0) << "corner of the ellipse's box";
    const auto bounds = image.drawnBounds();
    ASSERT_TRUE(bounds);
    // The bounds are x, y, width and height in pixels. The rectangle supplies the left and top,
    // the ellipse the right and bottom, so neither shape alone would give the full 80 by 40.
    EXPECT_EQ(*bounds, (PixelBounds{0, 0, 80, 40}));
}

TEST(DrawingRendererTest, RoundedCornersAndCapsulesLeaveTheirCornersEmpty) {
    struct Case {
        std::string name;
        Shape shape;
        bool cornerDrawn;
    };
    // The shapes share one 40 by 20 box, so the corner pixel alone tells them apart. With radius 6
    // the middle of pixel (0, 0) is about 7.8 from the arc's centre at (6, 6), hence empty. A
    // radius of 50 has to be limited to 10, half the height, where the distance is about 13.4.
    const Case cases[] = {
        {"capsule", Shape::capsule({0, 0, 40, 20}), false},
        {"rounded rectangle", Shape::roundedRectangle({0, 0, 40, 20}, 6), false},
        {"rounded rectangle with radius 0 has square corners", Shape::roundedRectangle({0, 0, 40, 20}, 0), true},
        {"radius beyond half the height is a capsule", Shape::roundedRectangle({0, 0, 40, 20}, 50), false},
    };
    for (const Case& c : cases) {
        Image image(Size{40, 20}, 1);
        render(FillNode{c.shape, Color::white()}, image);
        // Compares two booleans, so one line serves both the cases that fill the corner and those
        // that leave it empty; an antialiased corner counts as empty up to half coverage.
        EXPECT_EQ(image.pixel(0, 0).alpha > 0.5, c.cornerDrawn) << c.name;
        EXPECT_GT(image.pixel(20, 10).alpha, 0.99) << c.name;
    }
}

TEST(DrawingRendererTest, TrimmedStrokeDrawsOnlyItsShareOfTheOutline) {
    // A rectangle's outline starts at its top-left corner and runs clockwise: the first quarter of a square's
    // outline is its top edge.
    Image image(Size{60, 60}, 1);
    StrokeNode stroke{Shape::rectangle({10, 10, 40, 40}), Color::white(), 2};
    stroke.trimFrom = 0;
    stroke.trimTo = 0.25;
    render(stroke, image);
    EXPECT_GT(image.pixel(30, 10).alpha, 0.9) << "top edge";
    EXPECT_EQ(image.pixel(30, 50).alpha, 0) << "bottom edge";
    EXPECT_EQ(image.pixel(50, 30).alpha, 0) << "right edge";
    EXPECT_EQ(image.pixel(10, 30).alpha, 0) << "left edge";

    Image wrapped(Size{60, 60}, 1);
    // The same stroke is reused and only its trim changes. From 0.5 to 0.75 is the stretch from 80
    // to 120 points along the outline, which runs from the bottom right corner to the bottom left.
    stroke.trimFrom = 0.5;
    stroke.trimTo = 0.75;
    render(stroke, wrapped);
    EXPECT_GT(wrapped.pixel(30, 50).alpha, 0.9) << "the third quarter is the bottom edge";
    EXPECT_EQ(wrapped.pixel(30, 10).alpha, 0);

    Image empty(Size{60, 60}, 1);
    // Equal ends leave a stretch of no length. The whole image is checked through its bounds, so a
    // stray dot at the trim point would show wherever it landed.
    stroke.trimFrom = 0.6;
    stroke.trimTo = 0.6;
    render(stroke, empty);
    EXPECT_FALSE(empty.drawnBounds()) << "an empty trim draws nothing";
}

TEST(DrawingRendererTest, ConicGradientRunsClockwiseFromThreeOClock) {
    Image image(Size{100, 100}, 1);
    // Four evenly spaced stops lie at 0, 1/3, 2/3 and 1. Red is both first and last, so the
    // colours meet without a jump where the turn closes at 3 o'clock.
    ConicGradient conic{{50, 50}, 0,
                        evenlySpacedStops({{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}})};
    render(FillNode{Shape::rectangle({0, 0, 100, 100}), conic}, image);
    expectColor(image.pixel(95, 50), {1, 0, 0, 1}, "3 o'clock: the first colour");
    // A third of the way round, clockwise on screen (y down), is past 6 o'clock: the second colour.
    const double angle = 2 * M_PI / 3;
    // Cosine and sine of 120 degrees are about -0.5 and 0.87, which puts the probe to the lower
    // left of the centre, near x 30 and y 84. A gradient running the other way would have blue
    // there.
    expectColor(image.pixel(50 + static_cast<int>(40 * std::cos(angle)), 50 + static_cast<int>(40 * std::sin(angle))),
                {0, 1, 0, 1}, "a third of the way round");
    // Straight down is a quarter of a turn. Since 0.25 is three quarters of the way from the stop
    // at 0 to the stop at 1/3, the colour should be near red 0.25 and green 0.75 with no blue.
    const Color sixOClock = image.pixel(50, 95);
    EXPECT_GT(sixOClock.red, 0.1) << "6 o'clock lies between red and green";
    EXPECT_GT(sixOClock.green, 0.5);
    EXPECT_LT(sixOClock.blue, 0.05);
}

TEST(DrawingRendererTest, BlurSpreadsAlphaAndKeepsItsTotal) {
    // Integer arguments give the size in pixels. The square sits 15 pixels from each side, so a
    // blur with sigma 2 loses nothing over the border and the sum of alpha can be compared before
    // and after.
    Image image(40, 40, 1);
    render(FillNode{Shape::rectangle({15, 15, 10, 10}), Color::white()}, image);
    double before = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            before += image.pixel(x, y).alpha;
        }
    }
    gaussianBlur(image, 2);
    double after = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            after += image.pixel(x, y).alpha;
        }
    }
    // The square covers 100 pixels fully, so the total may move by about 3. A kernel whose weights
    // do not sum to one would scale the total and fail here.
    EXPECT_NEAR(after, before, before * 0.03);
    EXPECT_GT(image.pixel(13, 20).alpha, 0.05) << "spread two pixels beyond the edge";
    // This pixel is more than 12 pixels from the square on both axes while three sigma is 6. The
    // exact zero requires a kernel of limited reach, not one that leaves a faint tail.
    EXPECT_EQ(image.pixel(2, 2).alpha, 0) << "nothing far beyond three sigma";
    // Blurring lowers the alpha even in the middle of the square, to roughly 0.97, so the alpha is
    // replaced by 1 and only the colour channels are judged. Blurring colour separately from alpha
    // would darken them.
    expectColor(Color{image.pixel(20, 20).red, image.pixel(20, 20).green, image.pixel(20, 20).blue, 1},
                {1, 1, 1, 1}, "colour stays white");
}

TEST(DrawingRendererTest, BlurTreatsOutsideTheImageAsTransparent) {
    Image image(20, 20, 1);
    render(FillNode{Shape::rectangle({0, 0, 20, 20}), Color::white()}, image);
    // At the corner about a quarter of the kernel lies over the image, a little more because the
    // sample is taken at the pixel's middle. Repeating the edge pixels outward would keep the
    // corner at 1 instead. The centre is more than three sigma from each side and stays nearly
    // opaque.
    gaussianBlur(image, 3);
    EXPECT_LT(image.pixel(0, 0).alpha, 0.5) << "the corner mixes with the transparent outside";
    EXPECT_GT(image.pixel(10, 10).alpha, 0.9);
}

TEST(DrawingRendererTest, GroupsMaskClipFadeAndBlend) {
    Image image(Size{40, 20}, 1);
    GroupNode masked;
    masked.children.push_back(FillNode{Shape::rectangle({0, 0, 40, 20}), Color{0, 1, 0, 1}});
    // The mask covers only the left half, and with alpha 0.5. Opaque content at x 5 therefore ends
    // at 1 * 0.5 * 0.5 = 0.25 once the group's opacity is applied, and content at x 30 at zero.
    masked.mask = std::make_shared<Node>(FillNode{Shape::rectangle({0, 0, 20, 20}), Color::white(0.5)});
    masked.opacity = 0.5;
    render(masked, image);
    EXPECT_NEAR(image.pixel(5, 10).alpha, 0.25, tolerance) << "mask alpha times opacity";
    EXPECT_EQ(image.pixel(30, 10).alpha, 0) << "outside the mask";

    Image clipped(Size{40, 20}, 1);
    GroupNode clip;
    clip.children.push_back(FillNode{Shape::rectangle({0, 0, 40, 20}), Color::white()});
    clip.clip = Shape::rectangle({30, 0, 10, 20});
    // Moving by -10 takes the clip from x 30..40 to x 20..30. Pixel 25 is drawn only if the clip
    // moved along, because an unmoved clip would begin at 30.
    clip.offset = {-10, 0};
    render(clip, clipped);
    EXPECT_EQ(clipped.pixel(35, 10).alpha, 0) << "the clip moves with the offset";
    EXPECT_GT(clipped.pixel(25, 10).alpha, 0.99);

    Image screened(Size{10, 10}, 1);
    GroupNode screen;
    screen.children.push_back(FillNode{Shape::rectangle({0, 0, 10, 10}), Color{1, 0, 0, 1}});
    // Screen gives a + b - a * b per channel: red is 1 + 0 - 0 and green 0 + 1 - 0, hence yellow.
    // With the default blend the second, opaque fill would simply replace the first with green.
    screen.children.push_back(FillNode{Shape::rectangle({0, 0, 10, 10}), Color{0, 1, 0, 1}, BlendMode::screen});
    render(screen, screened);
    expectColor(screened.pixel(5, 5), {1, 1, 0, 1}, "screen of red and green");
}

TEST(DrawingRendererTest, NonFiniteNumbersDrawNothingInsteadOfFailing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    Image image(Size{20, 20}, 1);
    GroupNode node;
    // Each child puts a non-finite number somewhere else: in a position and size, in an ellipse's
    // height and a line width, and in colour channels. The group adds a NaN scale, so the
    // transformation has to cope as well.
    node.children.push_back(FillNode{Shape::rectangle({nan, 0, infinity, 10}), Color::white()});
    node.children.push_back(StrokeNode{Shape::ellipse({0, 0, 10, nan}), Color::white(), nan});
    node.children.push_back(FillNode{Shape::rectangle({0, 0, 5, 5}), Color{nan, 1, 1, nan}});
    node.scaleX = nan;
    render(node, image);
    EXPECT_FALSE(image.drawnBounds());
    // A size that is not a number gives an empty image instead of a huge or failed allocation. The
    // render call after it has no expectation: the check is that drawing into an empty image
    // returns.
    Image empty(Size{nan, 10}, 2);
    EXPECT_TRUE(empty.isEmpty());
    render(FillNode{Shape::rectangle({0, 0, 5, 5}), Color::white()}, empty);
}

TEST(DrawingRendererTest, ImagesScaleIntoTheirFrame) {
    auto source = std::make_shared<Image>(2, 2, 1);
    // The source is two pixels wide, red on the left and transparent on the right. Drawn ten times
    // larger, the middles of its columns fall at x 5 and 15, so the probes at 3 and 17 stay clear
    // of the stretch where the two mix.
    render(FillNode{Shape::rectangle({0, 0, 1, 2}), Color{1, 0, 0, 1}}, *source);
    Image image(Size{20, 20}, 1);
    render(ImageNode{source, {0, 0, 20, 20}, 1}, image);
    EXPECT_GT(image.pixel(3, 10).red, 0.9);
    EXPECT_LT(image.pixel(17, 10).alpha, 0.1);
}

// An image enlarged under a blend takes a faster way through the renderer; its pixels must be exactly those of
// Cairo drawing it straight into the target (translate, scale, bilinear pattern, the blend, the opacity, the clip).
TEST(DrawingRendererTest, EnlargedBlendedImagesMatchCairoDrawingThemDirectly) {
    // A soft source at a quarter of the target's resolution, with partly transparent pixels.
    auto source = std::make_shared<Image>(60, 14, 0.5);
    // The source has 60 by 14 pixels at 0.5 pixels per point, so it spans 120 by 28 points, and
    // the shapes drawn into it use those points.
    render(FillNode{Shape::ellipse({4, 2, 100, 24}),
                    RadialGradient{{60, 14}, 0, 50, evenlySpacedStops({Color{0.2, 0.6, 1, 0.9}, Color{1, 0.3, 0.1, 0.2}})}},
           *source);
    // A source painted to its very edges, whose edge samples the blend must get too.
    auto edged = std::make_shared<Image>(60, 14, 0.5);
    render(FillNode{Shape::rectangle({0, 0, 120, 28}),
                    LinearGradient{{0, 0}, {120, 28}, evenlySpacedStops({Color{0.9, 0.2, 0.4, 0.8}, Color{0.1, 0.7, 0.3, 1}})}},
           *edged);
    // A source transparent but for two glows apart (the waveform's layer where few dots glow), whose glows alone
    // the renderer scales and blends; their spill must reach as far as Cairo's samples do.
    auto spotted = std::make_shared<Image>(60, 14, 0.5);
    // Each array is a centre x, a centre y and a radius in points. The first glow covers x 24 to
    // 38 and the second x 88 to 96, which is source pixels 12 to 19 and 44 to 48, with transparent
    // columns between them.
    for (const auto& [x, y, r] : {std::array{31.0, 12.0, 7.0}, std::array{92.0, 17.0, 4.0}}) {
        render(FillNode{Shape::ellipse({x - r, y - r, 2 * r, 2 * r}),
                        RadialGradient{{x, y}, 0, r, evenlySpacedStops({Color{0.3, 0.9, 1, 1}, Color{0.3, 0.9, 1, 0}})}},
               *spotted);
    }
    enum class Source { soft, toTheEdges, glowsApart };
    // Without a clip the image is drawn unclipped on both sides. The source defaults to the soft
    // one, so cases that use it leave the last field out.
    struct Case {
        const char* name;
        Rect frame;
        double opacity;
        BlendMode blend;
        std::optional<Rect> clip;
        Source source = Source::soft;
    };
    // Enlargement is counted in target pixels per source pixel, and the target has 2 pixels per
    // point. A frame 120 points wide is 240 pixels for 60 source pixels, four times; 60 points is
    // twice, 59.5 is about 1.98 and 30.2 barely above 1. A frame of 130 by 21 gives about 4.33
    // across but 3 down. Fractional positions count in pixels too: 20.125 points is pixel 40.25.
    const Case cases[] = {
        {"screen on whole points", {16, 20, 120, 28}, 1, BlendMode::screen, std::nullopt},
        {"screen at fractional points, faded", {16.3, 19.77, 118.6, 27.9}, 0.55, BlendMode::screen, std::nullopt},
        {"plus-lighter under a fractional clip", {10.25, 12.5, 121, 28}, 1, BlendMode::plusLighter,
         Rect{40.3, 15.1, 50.45, 17.2}},
        {"screen partly outside the target", {-30.6, 30.4, 120, 28}, 0.8, BlendMode::screen, std::nullopt},
        {"screen twice enlarged", {20, 8, 60, 14}, 1, BlendMode::screen, Rect{0, 0, 70, 40}},
        {"screen a little less than twice enlarged, at a fractional place", {20.247, 8, 59.5, 14}, 1,
         BlendMode::screen, Rect{0, 0, 100, 40}, Source::toTheEdges},
        {"screen enlarged by a half, faded", {11.5, 9.25, 45, 10.5}, 0.7, BlendMode::screen, std::nullopt, Source::toTheEdges},
        {"plus-lighter barely enlarged", {3.1, 4.6, 30.2, 7.1}, 1, BlendMode::plusLighter, std::nullopt, Source::toTheEdges},
        {"screen a little less than twice enlarged under a fractional clip", {20.247, 8, 59.5, 14}, 0.9,
         BlendMode::screen, Rect{30.3, 9.1, 40.45, 11.2}, Source::toTheEdges},
        {"glows apart, screen twice enlarged", {20, 8, 60, 14}, 1, BlendMode::screen, std::nullopt, Source::glowsApart},
        {"glows apart, screen four times enlarged, a quarter point off, faded, under a fractional clip",
         {10.25, 7.5, 120, 28}, 0.6, BlendMode::screen, Rect{12.3, 9.1, 100.45, 21.2}, Source::glowsApart},
        {"glows apart, plus-lighter twice enlarged, an eighth point off", {20.125, 8.375, 60, 14}, 1,
         BlendMode::plusLighter, std::nullopt, Source::glowsApart},
        {"glows apart, screen a little less than twice enlarged, at a fractional place, faded", {20.247, 8.6, 59.5, 14},
         0.8, BlendMode::screen, std::nullopt, Source::glowsApart},
        {"glows apart, screen enlarged unevenly", {3.3, 2.5, 130, 21}, 1, BlendMode::screen, std::nullopt,
         Source::glowsApart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Image>& drawn =
            c.source == Source::toTheEdges ? edged : c.source == Source::glowsApart ? spotted : source;
        // A background the blend must combine with.
        const auto background = [](Image& image) {
            // Both images get this background through the same renderer call, so a difference in
            // the final bytes can come only from drawing the image. Its alpha falls to 0.6 at one
            // end, so the blend also meets a target that is not opaque.
            render(FillNode{Shape::rectangle({0, 0, 140, 50}),
                            LinearGradient{{0, 0}, {140, 50}, evenlySpacedStops({Color{0.1, 0.1, 0.1, 1}, Color{0.5, 0.2, 0.7, 0.6}})}},
                   image);
        };
        Image actual(Size{140, 50}, 2);
        background(actual);
        GroupNode group;
        // The group has no offset or scale, so clip and frame stay in the target's own points and
        // can be handed unchanged to the Cairo reference below.
        group.clip = c.clip ? std::optional<Shape>(Shape::rectangle(*c.clip)) : std::nullopt;
        group.children.push_back(ImageNode{drawn, c.frame, c.opacity, c.blend, std::nullopt});
        render(group, actual);

        Image expected(Size{140, 50}, 2);
        background(expected);
        drawWithCairo(expected, ImageNode{drawn, c.frame, c.opacity, c.blend, std::nullopt}, c.clip);

        // Counts whole rows by their stride, including whatever padding a row may have. One factor
        // is widened first so that the product is computed as a size_t.
        const std::size_t bytes = static_cast<std::size_t>(expected.strideBytes()) * expected.pixelHeight();
        // No tolerance here: a channel that is rounded differently by a single step in one pixel
        // fails the case.
        EXPECT_EQ(std::memcmp(actual.data(), expected.data(), bytes), 0);
        const auto bounds = actual.drawnBounds(0.02);
        EXPECT_TRUE(bounds) << "the case draws something";
    }
}

// A soft layer enlarged off pixman's grid (the waveform's glow layer while the panel's width changes) and screened
// through rectangles whose sides fall between pixels (the waveform's viewport and its reveal) is screened by the
// renderer where the clips cover pixels wholly and by Cairo only in the ring of pixels they cut; together they must
// give the bytes Cairo gives compositing all of it through the clips: rows and columns the clips cut, corners cut
// both ways, a clip narrower than a pixel, nested clips, opacities, 1x and 2x, and a layer with content at its edges.
TEST(DrawingRendererTest, EnlargedLayersScreenedThroughCutRectanglesMatchCairo) {
    // Glows apart in a layer at half the resolution of a 1x target, one of them cut by the layer's left edge.
    auto glows = std::make_shared<Image>(92, 20, 1);
    // The glow at x 1 with radius 6 would start at -5 and is cut at 0. The others cover 22 to 38
    // and 66 to 76, leaving empty columns between all three.
    for (const auto& [x, y, r] : {std::array{1.0, 9.0, 6.0}, std::array{30.0, 10.0, 8.0}, std::array{71.0, 12.0, 5.0}}) {
        render(FillNode{Shape::ellipse({x - r, y - r, 2 * r, 2 * r}),
                        RadialGradient{{x, y}, 0, r, evenlySpacedStops({Color{0.3, 0.9, 1, 0.9}, Color{0.3, 0.9, 1, 0}})}},
               *glows);
    }
    // A layer painted to its very edges, so that every pixel the clips cut has something to screen.
    auto edged = std::make_shared<Image>(92, 20, 1);
    render(FillNode{Shape::rectangle({0, 0, 92, 20}),
                    LinearGradient{{0, 0}, {92, 20}, evenlySpacedStops({Color{0.9, 0.2, 0.4, 0.8}, Color{0.1, 0.7, 0.3, 1}})}},
           *edged);
    // The clips are listed from the outermost to the innermost; the loop that nests the groups
    // depends on that order.
    struct Case {
        const char* name;
        double scale;
        Rect frame;
        double opacity;
        std::vector<Rect> clips;
        bool toTheEdges = false;
    };
    // A frame of 183.01 points over 92 source pixels is about 1.99 times at 1x. The narrow clip
    // runs from x 70.3 to 70.7, inside the single pixel column 70. At 2x the flat clip runs from
    // row 40.6 to 41.44, so it cuts rows 40 and 41 and covers neither wholly. The inner nested
    // clip is 60 points high on a target of 50, so its top and bottom cut nothing.
    const Case cases[] = {
        {"1x, a little less than twice enlarged, every side of the clip between pixels", 1, {10.3, 7.6, 183.01, 39.6},
         1, {{12.37, 9.5, 170.26, 30.2}}},
        {"2x, nested clips, the inner one cutting columns only", 2, {10.3, 7.6, 183.01, 39.6}, 1,
         {{8.61, 4.3, 180.9, 40.45}, {15.2, 0, 150.33, 60}}},
        {"1x, enlarged unevenly, faded", 1, {3.3, 2.5, 196.2, 30}, 0.55, {{5.1, 3.7, 180.8, 25.6}}},
        {"2x, a little more than twice enlarged, faded a little", 2, {-1.7, 0.35, 185.3, 40.8}, 0.9,
         {{0.25, 2.75, 150.5, 33.125}}},
        {"1x, a clip narrower than a pixel", 1, {10.3, 7.6, 183.01, 39.6}, 1, {{70.3, 6.1, 0.4, 30}}},
        {"2x, a clip a pixel high cut above and below", 2, {10.3, 7.6, 183.01, 39.6}, 0.7, {{20.1, 20.3, 120, 0.42}}},
        {"1x, only the rows cut", 1, {10.3, 7.6, 183.01, 39.6}, 1, {{0, 12.25, 200, 20.5}}},
        {"2x, to the layer's edges, the clip just inside the frame", 2, {0.4, 0.7, 183.01, 39.6}, 0.8,
         {{0.6, 0.9, 182.5, 39.1}}, true},
        {"1x, partly outside the target", 1, {-30.6, 30.4, 183.01, 39.6}, 1, {{-10.3, 25.25, 80.5, 40}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Image>& drawn = c.toTheEdges ? edged : glows;
        const auto background = [](Image& image) {
            render(FillNode{Shape::rectangle({0, 0, 200, 50}),
                            LinearGradient{{0, 0}, {200, 50}, evenlySpacedStops({Color{0.1, 0.1, 0.1, 1}, Color{0.5, 0.2, 0.7, 0.6}})}},
                   image);
        };
        Image actual(Size{200, 50}, c.scale);
        background(actual);
        Node node = ImageNode{drawn, c.frame, c.opacity, BlendMode::screen, std::nullopt};
        // Wrapping works from the inside out, so the clips are taken in reverse: the last one goes
        // directly round the image and the first ends up as the outermost group.
        for (auto clip = c.clips.rbegin(); clip != c.clips.rend(); ++clip) {
            GroupNode clipped;
            clipped.clip = Shape::rectangle(*clip);
            // The node built so far must be moved into the new group before the group is moved
            // back into `node`; the other way round the image would be lost.
            clipped.children.push_back(std::move(node));
            node = std::move(clipped);
        }
        render(node, actual);

        Image expected(Size{200, 50}, c.scale);
        background(expected);
        drawWithCairo(expected, ImageNode{drawn, c.frame, c.opacity, BlendMode::screen, std::nullopt}, c.clips);

        const std::size_t bytes = static_cast<std::size_t>(expected.strideBytes()) * expected.pixelHeight();
        EXPECT_EQ(std::memcmp(actual.data(), expected.data(), bytes), 0);
        // A copy with the background alone. If a clip or frame missed the target, both renderings
        // would equal this one and the comparison above would pass without anything having been
        // screened.
        Image untouched(Size{200, 50}, c.scale);
        background(untouched);
        EXPECT_NE(std::memcmp(actual.data(), untouched.data(), bytes), 0) << "the case screens something";
    }
}

TEST(DrawingImageTest, WritesPNGFiles) {
    testing::TemporaryDirectory folder;
    Image image(Size{8, 8}, 1);
    render(FillNode{Shape::rectangle({0, 0, 8, 8}), Color{0, 0, 1, 1}}, image);
    const auto path = folder / "frame.png";
    image.writePNG(path);
    const auto bytes = filesystem::readFile(path);
    ASSERT_TRUE(bytes);
    // More than eight bytes means that there is something after the signature, and that the substr
    // below has its full length.
    ASSERT_GT(bytes->size(), 8u);
    // These eight bytes open every PNG file. The length is passed explicitly, so the comparison
    // covers exactly that many.
    EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The parent folder does not exist, and writing has to report that by throwing, neither
    // creating the folder nor failing silently. An image without pixels likewise throws when asked
    // for PNG data.
    EXPECT_THROW(image.writePNG(folder / "missing" / "frame.png"), std::exception);
    EXPECT_THROW(Image(0, 0, 1).pngData(), std::runtime_error);
}

TEST(DrawingNodeTest, DescribesTheTree) {
    GroupNode root;
    root.opacity = 0.5;
    root.clip = Shape::capsule({0, 0, 146, 48});
    root.children.push_back(FillNode{Shape::roundedRectangle({0, 0, 146, 48}, 24), Color::black()});
    StrokeNode stroke{Shape::capsule({0, 0, 146, 48}), Color::white(0.78), 3.5};
    stroke.trimFrom = 0.84;
    root.children.push_back(stroke);
    root.children.push_back(TextNode{"你好 hello", TextStyle{}, {6, 8, 376, 0}});
    // The mask is 2.4 points at 2x, or 4.8 pixels, and is described as 5x5, so a part of a pixel
    // gets a whole one. The alpha of 0.0004 is printed as 0 because numbers are shortened for the
    // description.
    root.children.push_back(MaskRunNode{std::make_shared<Image>(Size{2.4, 2.4}, 2),
                                        {{{3, 4.5, 2.4, 2.4}, Color{0.2, 0.4, 1, 0.5}},
                                         {{6.4, 4.5, 2.4, 2.4}, Color{1, 1, 1, 0.0004}}}});
    // A run without a mask must still be described: its line leaves out the pixel size and gives
    // only the count of placements.
    root.children.push_back(MaskRunNode{nullptr, {}});
    // Children are indented two spaces below their parent. The stroke's trim is printed as 0.84..1
    // although only its start was set, and the text line shows the default style's size 13 and
    // opaque white.
    EXPECT_EQ(describe(root),
              "group opacity=0.5 clip=capsule(0,0,146,48)\n"
              "  fill rounded(0,0,146,48) r=24 rgba(0,0,0,1)\n"
              "  stroke capsule(0,0,146,48) w=3.5 trim=0.84..1 rgba(1,1,1,0.78)\n"
              "  text (6,8,376,0) size=13 rgba(1,1,1,1) \"你好 hello\"\n"
              "  mask run 5x5 placements=2\n"
              "    (3,4.5,2.4,2.4) tint=rgba(0.2,0.4,1,0.5)\n"
              "    (6.4,4.5,2.4,2.4) tint=rgba(1,1,1,0)\n"
              "  mask run placements=0\n");
}

}  // namespace
}  // namespace kestrova::drawing
