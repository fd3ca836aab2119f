#include "KestrovaPlatform/Drawing/DrawingChanges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingFrames.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "Support/MaskRunImages.h"

namespace kestrova::drawing {
namespace {

// A stage like the overlay's: a rounded panel, a label and a clipped strip whose content moves.
Node stageOf(std::vector<Node> strip, Node label = TextNode{"label", {}, {20, 10, 100, 20}, {}, {}}) {
    GroupNode root;
    root.clip = Shape::roundedRectangle({10, 10, 180, 80}, 20);
    root.children.push_back(FillNode{Shape::roundedRectangle({10, 10, 180, 80}, 20), Color::black()});
    root.children.push_back(std::move(label));
    GroupNode clipped;
    clipped.offset = {40, 50};
    clipped.clip = Shape::rectangle({0, 0, 100, 20});
    clipped.children = std::move(strip);
    root.children.push_back(std::move(clipped));
    return root;
}
Node stage(Node strip, Node label = TextNode{"label", {}, {20, 10, 100, 20}, {}, {}}) {
    return stageOf({std::move(strip)}, std::move(label));
}

Node dot(double x) { return FillNode{Shape::ellipse({x, 5, 4, 4}), Color::white()}; }

// A strip of several children whose first is an image over the whole strip and past it (as a waveform's glow
// layer is), faded by `fade`; the others drawn over it. With a width, the image covers only the strip's start.
Node coveredStrip(const std::shared_ptr<Image>& image, double fade, Node second, Node third, double width = 0) {
    std::vector<Node> strip;
    strip.push_back(ImageNode{image, {-5, -5, width > 0 ? width : 110, 30}, 1 - fade / 2});
    strip.push_back(std::move(second));
    strip.push_back(std::move(third));
    return stageOf(std::move(strip));
}

TEST(DrawingChangesTest, TellsWhereTwoDrawingsOfOneTargetCanDiffer) {
    const auto image = std::make_shared<Image>(Size{4, 4}, 1);
    GroupNode blurred;
    blurred.blurRadius = 4;
    blurred.children.push_back(dot(10));
    GroupNode blurredMoved = blurred;
    blurredMoved.children = {dot(30)};
    const PixelBounds whole{0, 0, 400, 200};
    struct Case {
        std::string name;
        Node before;
        Node after;
        PixelBounds expected;
    };
    const std::vector<Case> cases{
        {"the same drawing", stage(dot(10)), stage(dot(10)), {}},
        // Both places of the dot, at 2 pixels a point, with two pixels' margin.
        {"a dot moved inside the strip", stage(dot(10)), stage(dot(30)), {98, 108, 52, 12}},
        {"a dot moved past the strip's clip", stage(dot(10)), stage(dot(300)), {98, 108, 184, 12}},
        {"an image moved", stage(ImageNode{image, {0, 0, 4, 4}}), stage(ImageNode{image, {8, 0, 4, 4}}),
         {78, 98, 28, 12}},
        // Text whose place or style changed reaches as far as its lines go; the panel's clip still bounds it.
        {"moved text", stage(dot(10)), stage(dot(10), TextNode{"label", {}, {22, 10, 100, 20}, {}, {}}),
         {18, 18, 364, 164}},
        {"moved text on no clip", TextNode{"label", {}, {20, 10, 100, 20}, {}, {}},
         TextNode{"label", {}, {22, 10, 100, 20}, {}, {}}, whole},
        // A blur spreads a change; the strip's clip still bounds it.
        {"a blurred group changed", stage(blurred), stage(blurredMoved), {78, 98, 204, 44}},
        {"a different kind of root", stage(dot(10)), dot(10), {18, 8, 364, 174}},
        // Changes that reach all the strip's clip lets through (an image over all of it, new) come to the clip,
        // whatever changes after them, told or not.
        {"the strip's changes cover its clip before others", coveredStrip(image, 0, dot(10), blurred),
         coveredStrip(image, 1, dot(300), blurredMoved), {78, 98, 204, 44}},
        {"the strip's changes cover its clip, then some past it", coveredStrip(image, 0, dot(10), dot(10)),
         coveredStrip(image, 1, dot(30), dot(300)), {78, 98, 204, 44}},
        {"the strip's first change covers part of its clip", coveredStrip(image, 0, dot(10), blurred, 30),
         coveredStrip(image, 1, dot(10), blurred, 30), {78, 98, 54, 44}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(changedPixels(test.before, test.after, 2, 400, 200), test.expected) << test.name;
    }
    // Text changed in place reaches no further than its changed lines.
    const Node oneLine = TextNode{"label", {}, {20, 10, 100, 20}, {}, {}};
    const Node twoLines = TextNode{"label\nsecond", {}, {20, 10, 100, 20}, {}, {}};
    const Node otherSecond = TextNode{"label\nsecond!", {}, {20, 10, 100, 20}, {}, {}};
    const PixelBounds firstLine = changedPixels(oneLine, TextNode{"lab", {}, {20, 10, 100, 20}, {}, {}}, 2, 400, 200);
    EXPECT_GT(firstLine.height, 0);
    EXPECT_LT(firstLine.height, 40);
    const PixelBounds secondLine = changedPixels(twoLines, otherSecond, 2, 400, 200);
    EXPECT_GT(secondLine.height, 0);
    EXPECT_GE(secondLine.y, firstLine.y + firstLine.height) << "the first line stays";
    EXPECT_EQ(changedPixels(twoLines, twoLines, 2, 400, 200), PixelBounds{});
    // Only what lies on the target counts.
    EXPECT_EQ(changedPixels(stage(dot(10)), stage(dot(30)), 2, 120, 115), (PixelBounds{98, 108, 22, 7}));
    // Nodes drawn in turn under a translation: both places of the dot, moved by it; other counts cannot be told.
    const std::vector<Node> before{stage(dot(10)), dot(10)};
    const std::vector<Node> after{stage(dot(10)), dot(30)};
    EXPECT_EQ(changedPixels(before, after, 2, 2, 6, 4, 400, 200), (PixelBounds{24, 12, 52, 12}));
    EXPECT_EQ(changedPixels(before, before, 2, 2, 6, 4, 400, 200), PixelBounds{});
    EXPECT_EQ(changedPixels(before, std::span<const Node>(after.data(), 1), 2, 2, 6, 4, 400, 200), whole);
}

// Between two runs of masks, the box told is no larger than between the images they stand for, and as small where
// the runs hold one mask in as many places (a dot whose tint alone changed reaches its own frame); every pixel that
// drawing the two differently changes lies in it.
TEST(DrawingChangesTest, MaskRunsChangeNoFurtherThanTheirImages) {
    const auto disc = std::make_shared<Image>(Size{4, 4}, 2);
    render(FillNode{Shape::ellipse({0, 0, 4, 4}), Color::white()}, *disc);
    const auto otherDisc = std::make_shared<Image>(*disc);
    const auto row = [&](const std::shared_ptr<Image>& mask, int count, double alpha = 0.8) {
        MaskRunNode run{mask, {}};
        for (int i = 0; i < count; ++i) run.placements.push_back({{4.0 + i * 9, 6, 4, 4}, Color{0.3, 0.7, 1, alpha}});
        return run;
    };
    const auto changed = [](MaskRunNode run, std::size_t index, const MaskPlacement& placement) {
        run.placements[index] = placement;
        return run;
    };
    const MaskRunNode base = row(disc, 8);
    struct Case {
        std::string name;
        MaskRunNode before;
        MaskRunNode after;
        bool asSmall;  // as small as the images' box; else only inside it
    };
    const std::vector<Case> cases{
        {"the same run", base, row(disc, 8), true},
        {"one dot's tint", base, changed(base, 3, {{31, 6, 4, 4}, Color{1, 1, 1, 0.2}}), true},
        {"two dots' tints", base, changed(changed(base, 1, {{13, 6, 4, 4}, Color{}}), 6, {{58, 6, 4, 4}, Color{}}),
         true},
        {"every tint", base, row(disc, 8, 0.3), true},
        {"a dot moved", base, changed(base, 5, {{52, 8.5, 4, 4}, Color{0.3, 0.7, 1, 0.8}}), true},
        {"a dot less", base, row(disc, 7), false},
        {"no dots", base, row(disc, 0), false},
        {"the same placements of another mask", base, row(otherDisc, 8), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Node before = stage(test.before);
        const Node after = stage(test.after);
        const PixelBounds box = changedPixels(before, after, 2, 400, 200);
        const PixelBounds imagesBox =
            changedPixels(testing::withRunsAsImages(before), testing::withRunsAsImages(after), 2, 400, 200);
        if (test.asSmall) {
            EXPECT_EQ(box, imagesBox);
        } else {
            const bool inside = box.width == 0 || box.height == 0 ||
                                (box.x >= imagesBox.x && box.y >= imagesBox.y &&
                                 box.x + box.width <= imagesBox.x + imagesBox.width &&
                                 box.y + box.height <= imagesBox.y + imagesBox.height);
            EXPECT_TRUE(inside) << "inside the images' box";
        }
        Image drawnBefore(Size{200, 100}, 2);
        Image drawnAfter(Size{200, 100}, 2);
        render(before, drawnBefore);
        render(after, drawnAfter);
        for (int y = 0; y < 200; ++y) {
            for (int x = 0; x < 400; ++x) {
                const bool inside = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
                if (inside) continue;
                ASSERT_EQ(drawnBefore.data()[y * 400 + x], drawnAfter.data()[y * 400 + x])
                    << "pixel (" << x << "," << y << ") changed outside the box";
            }
        }
    }
}

// A stroke reaches no further than its outline's box grown by as far as its line, a miter join's spike or a square
// cap's corner goes: every pixel it draws lies in the box told, at either scale; a polyline's cannot be told.
TEST(DrawingChangesTest, StrokesReachNoFurtherThanTheBoxTold) {
    const auto stroke = [](Shape shape, double width, LineCap cap, LineJoin join, double miterLimit = 10,
                           double trimTo = 1) {
        StrokeNode node{std::move(shape), Color::white(), width};
        node.cap = cap;
        node.join = join;
        node.miterLimit = miterLimit;
        node.trimTo = trimTo;
        return node;
    };
    struct Case {
        std::string name;
        StrokeNode stroke;
    };
    const std::vector<Case> cases{
        {"capsule with round joins", stroke(Shape::capsule({20.3, 15.7, 90, 30}), 15, LineCap::round,
                                            LineJoin::round)},
        // Right angles' miter tips reach the corners of the outline's box grown by half the line.
        {"rectangle with miter joins", stroke(Shape::rectangle({30.5, 20.25, 60, 25}), 30, LineCap::butt,
                                              LineJoin::miter, 1.5)},
        // A stretch ending halfway round a tight corner: its square cap's corner points out diagonally.
        {"stretch of a rounded rectangle with a square cap in a corner",
         stroke(Shape::roundedRectangle({25, 20, 80, 40}, 1), 40, LineCap::square, LineJoin::round, 10, 0.3306)},
        {"ellipse", stroke(Shape::ellipse({40, 30, 50, 20}), 7, LineCap::butt, LineJoin::bevel)},
    };
    for (const Case& test : cases) {
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE(test.name + " at scale " + std::to_string(scale));
            Image drawn(Size{140, 90}, scale);
            render(test.stroke, drawn);
            const PixelBounds told =
                reachedPixels(test.stroke, scale, scale, 0, 0, drawn.pixelWidth(), drawn.pixelHeight());
            EXPECT_LT(told.width, drawn.pixelWidth()) << "the box is told";
            int drawnOutside = 0;
            int drawnAtAll = 0;
            for (int y = 0; y < drawn.pixelHeight(); ++y) {
                for (int x = 0; x < drawn.pixelWidth(); ++x) {
                    if (drawn.data()[static_cast<std::size_t>(y) * drawn.pixelWidth() + x] == 0) continue;
                    ++drawnAtAll;
                    const bool inside =
                        x >= told.x && x < told.x + told.width && y >= told.y && y < told.y + told.height;
                    drawnOutside += inside ? 0 : 1;
                }
            }
            EXPECT_GT(drawnAtAll, 0);
            EXPECT_EQ(drawnOutside, 0);
        }
    }
    const StrokeNode zigzag{Shape::polyline({{10, 80}, {20, 10}, {30, 80}}), Color::white(), 4};
    EXPECT_EQ(reachedPixels(zigzag, 1, 1, 0, 0, 140, 90), (PixelBounds{0, 0, 140, 90}));
    EXPECT_EQ(reachedPixels(StrokeNode{Shape::capsule({10, 10, 50, 20}), Color::white(), 0}, 1, 1, 0, 0, 140, 90),
              PixelBounds{});
}

// The transcript's text under a clip and a scroll offset, over a panel, with braille cells standing in the text as
// the scramble draws them.
struct TranscriptText {
    std::string text;
    // Byte indices of U+FFFC and the cell drawn there (an index into the cells).
    std::vector<std::pair<std::size_t, int>> cells;
};

Node transcriptStage(const TranscriptText& transcript, const std::vector<std::shared_ptr<Image>>& cells) {
    TextStyle style;
    style.pointSize = 13;
    style.weight = FontWeight::medium;
    style.color = Color::white(0.94);
    style.lineSpacing = 2;
    TextNode text{transcript.text, style, {0, 6, 200, 0}, {}, {}};
    for (const auto& [index, cell] : transcript.cells) {
        text.attachments.push_back(TextAttachment{index, {8, 19}, 4, cells[static_cast<std::size_t>(cell)]});
    }
    GroupNode scrolled;
    scrolled.offset = {0, -3.5};
    scrolled.children.push_back(std::move(text));
    GroupNode view;
    view.offset = {16, 16};
    view.clip = Shape::rectangle({0, 0, 200, 66});
    view.children.push_back(std::move(scrolled));
    GroupNode root;
    root.children.push_back(FillNode{Shape::roundedRectangle({0, 0, 232, 100}, 26), Color::black(0.8)});
    root.children.push_back(std::move(view));
    return root;
}

TEST(DrawingChangesTest, TextDrawnInPartAsItGrowsAndScramblesMatchesTextDrawnWhole) {
    std::vector<std::shared_ptr<Image>> cells;
    for (int pattern = 0; pattern < 3; ++pattern) {
        auto cell = std::make_shared<Image>(Size{8, 19}, 2);
        GroupNode dots;
        for (int dotIndex = 0; dotIndex <= pattern; ++dotIndex) {
            dots.children.push_back(FillNode{Shape::ellipse({2, 3.0 + 5 * dotIndex, 3, 3}), Color::white(0.94)});
        }
        render(dots, *cell);
        cells.push_back(std::move(cell));
    }
    const std::string cell = "\xEF\xBF\xBC";
    const std::string first = "今天我们讨论一下新的产品发布计划，";
    // Each frame follows the one above it.
    struct Step {
        std::string name;
        TranscriptText text;
    };
    const std::vector<Step> steps{
        {"the first text", {first, {}}},
        {"characters appended", {first + "then review", {}}},
        {"cells appended", {first + "then review " + cell + cell, {{first.size() + 12, 0}, {first.size() + 15, 1}}}},
        {"a cell drawn with another pattern", {first + "then review " + cell + cell,
                                               {{first.size() + 12, 2}, {first.size() + 15, 1}}}},
        {"a cell becomes its character", {first + "then review t" + cell, {{first.size() + 13, 1}}}},
        {"a character replaced mid-line", {"今天我们讨论一下新的产品发布计划，then reviow the", {}}},
        {"a reflow onto a new line", {"今天我们讨论一下新的产品发布计划，then reviow the roadmap for the next quarter", {}}},
        {"a word that moves a line down", {"今天我们讨论一下新的产品发布计划，then reviow the roadmaps for the next quarter", {}}},
        {"the text shrinks by lines", {"今天我们讨论一下", {}}},
        {"a change in the first line", {"明天我们讨论一下", {}}},
        {"no text", {"", {}}},
        {"text again", {first, {}}},
    };
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const Size size{240, 110};
        RenderCache cache;
        FrameSequence frames;
        std::optional<Node> last;
        int narrower = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            Node node = transcriptStage(step.text, cells);
            const FrameSequence::Frame drawn = frames.draw(node, last ? &*last : nullptr, size, scale, cache);
            Image whole(size, scale);
            render(node, whole);
            ASSERT_EQ(drawn.image->pixelWidth(), whole.pixelWidth());
            const std::size_t bytes = static_cast<std::size_t>(whole.pixelWidth()) * whole.pixelHeight() * 4;
            EXPECT_EQ(std::memcmp(drawn.image->data(), whole.data(), bytes), 0);
            // Below the first line (the view's top is 16 points down, the first line's ink ends some 17 points
            // below it) when that line stayed.
            if (drawn.changed && drawn.changed->y > (16 + 17) * scale) ++narrower;
            last = std::move(node);
        }
        EXPECT_GE(narrower, 7) << "changes below the first line were drawn within their lines";
    }
}


// A frame's buffer comes back some frames behind while the panel and the uploading thread hold the newest ones; it is
// brought up to the last frame from the boxes of the frames drawn since, around the box the frame draws again: boxes
// repeated, boxes reaching past the frame's box by fewer pixels than the ring drawn around it, boxes across the panel
// (the label changed) and frames drawn alike (no box). Every frame must be the frame drawn whole afresh, byte for
// byte, and stay so while it is held.
TEST(DrawingChangesTest, FramesBroughtUpToDateAroundTheirBoxMatchFramesDrawnWhole) {
    struct Step {
        double dotX;
        std::string label;
    };
    const std::vector<Step> steps{{10, "label"},  {12, "label"},   {13.5, "label"}, {15, "label"},  {15, "label"},
                                  {17, "label"},  {40, "label"},   {41, "label"},   {41.5, "label"}, {41.5, "lab"},
                                  {43, "lab"},    {43.5, "lab"},   {70, "lab"},     {21, "lab"},    {22, "label"},
                                  {22.5, "label"}, {23, "label"},  {23, "label"},   {90, "label"},  {11, "label"}};
    for (const std::size_t held : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE("frames held: " + std::to_string(held) + ", scale " + std::to_string(scale));
            const Size size{200, 100};
            RenderCache cache;
            FrameSequence frames;
            std::optional<Node> last;
            std::deque<std::pair<std::shared_ptr<Image>, std::vector<std::uint32_t>>> holding;
            int drawnInPart = 0;
            for (std::size_t index = 0; index < steps.size(); ++index) {
                SCOPED_TRACE("frame " + std::to_string(index));
                const Step& step = steps[index];
                Node node = stageOf({dot(step.dotX), dot(step.dotX + 30)},
                                    TextNode{step.label, {}, {20, 10, 100, 20}, {}, {}});
                const FrameSequence::Frame drawn = frames.draw(node, last ? &*last : nullptr, size, scale, cache);
                Image whole(size, scale);
                render(node, whole);
                ASSERT_EQ(drawn.image->pixelWidth(), whole.pixelWidth());
                const std::size_t count = static_cast<std::size_t>(whole.pixelWidth()) * whole.pixelHeight();
                EXPECT_EQ(std::memcmp(drawn.image->data(), whole.data(), count * 4), 0);
                if (drawn.changed) ++drawnInPart;
                holding.emplace_back(drawn.image, std::vector<std::uint32_t>(whole.data(), whole.data() + count));
                if (holding.size() > held) holding.pop_front();
                for (const auto& [image, pixels] : holding) {
                    ASSERT_EQ(std::memcmp(image->data(), pixels.data(), count * 4), 0) << "a held frame was written";
                }
                last = std::move(node);
            }
            EXPECT_GE(drawnInPart, static_cast<int>(steps.size()) - 1) << "frames after the first were drawn in part";
        }
    }
}

// The same transcript on a panel cut to its rounded outline, under a live strip of dots that moves every frame, as
// the overlay's expanded transcript draws it: the panel's surface and the text are the root's leading children,
// kept in a layer between frames, and the scramble changes the text every second frame. A text changed within some
// lines is drawn again over the kept layer within them; every frame, drawn whole through the cache or in part from
// the frame before, must be the frame drawn whole afresh, byte for byte.
TEST(DrawingChangesTest, TextChangedUnderALiveStripOverTheKeptLayerMatchesTextDrawnWhole) {
    auto cell = std::make_shared<Image>(Size{8, 19}, 2);
    render(FillNode{Shape::ellipse({2, 3, 3, 3}), Color::white(0.94)}, *cell);
    auto disc = std::make_shared<Image>(Size{2.4, 2.4}, 2);
    render(FillNode{Shape::ellipse({0, 0, 2.4, 2.4}), Color::white()}, *disc);
    const std::string placeholder = "\xEF\xBF\xBC";
    const std::string first = "今天我们讨论一下新的产品发布计划，";
    const std::vector<TranscriptText> texts{
        {first + "then review", {}},
        {first + "then review " + placeholder, {{first.size() + 12, 0}}},
        {first + "then review t" + placeholder, {{first.size() + 13, 0}}},
        {first + "then review th", {}},
        {first + "then reviow the roadmap for the next quarter", {}},
        {first + "then reviow the roadmaps for the next quarter", {}},
        {"明天我们讨论一下", {}},
    };
    const auto frameNode = [&](int frame) {
        // The text changes every second frame and rests in between.
        GroupNode root = std::get<GroupNode>(transcriptStage(texts[(frame / 2) % texts.size()], {cell}).content);
        root.clip = Shape::roundedRectangle({0, 0, 232, 100}, 26);
        GroupNode strip;
        strip.offset = {16, 82};
        strip.clip = Shape::rectangle({0, 0, 200, 14});
        for (int i = 0; i < 40; ++i) {
            const double alpha = 0.2 + 0.6 * std::abs(std::sin(i * 0.7 + frame * 0.9));
            strip.children.push_back(ImageNode{disc, {2.3 + i * 5, 3.3 + (i % 3) * 3, 2.4, 2.4}, 1, BlendMode::normal,
                                               Color{0.8, 0.9, 1, alpha}});
        }
        root.children.push_back(std::move(strip));
        return Node(std::move(root));
    };
    for (const bool inPart : {false, true}) {
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE(std::string(inPart ? "in part" : "whole") + ", scale " + std::to_string(scale));
            const Size size{240, 110};
            RenderCache cache;
            FrameSequence frames;
            std::optional<Node> last;
            for (int frame = 0; frame < 2 * static_cast<int>(texts.size()) + 4; ++frame) {
                SCOPED_TRACE("frame " + std::to_string(frame));
                Node node = frameNode(frame);
                std::shared_ptr<Image> drawn = std::make_shared<Image>(size, scale);
                if (inPart) {
                    drawn = frames.draw(node, last ? &*last : nullptr, size, scale, cache).image;
                } else {
                    render(node, *drawn, cache);
                }
                Image whole(size, scale);
                render(node, whole);
                ASSERT_EQ(drawn->pixelWidth(), whole.pixelWidth());
                const std::size_t bytes = static_cast<std::size_t>(whole.pixelWidth()) * whole.pixelHeight() * 4;
                EXPECT_EQ(std::memcmp(drawn->data(), whole.data(), bytes), 0);
                last = std::move(node);
            }
        }
    }
}

}  // namespace
}  // namespace kestrova::drawing
