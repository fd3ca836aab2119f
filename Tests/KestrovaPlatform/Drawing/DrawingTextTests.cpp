/*
 * Checks text from measuring through layout to drawn pixels, mostly by comparing two ways to the
 * same result. Widths are held against plausible ranges or against other measurements, and pixel
 * probes are placed from measured widths. The later tests concern reuse: layouts and measurements
 * kept per thread, and a render cache carried between frames, must give what a new layout, a new
 * thread or an uncached render gives. Their order of calls matters, because what is kept at each
 * moment decides which path is taken. Layouts obtained from the internal functions are owned by
 * the caller and released with g_object_unref.
 */
#include "KestrovaPlatform/Drawing/DrawingText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

namespace kestrova::drawing {
namespace {

TEST(DrawingTextTest, MeasuresRealGlyphs) {
    const TextStyle style{13, FontWeight::medium};
    // Without a width the text is not wrapped, so this is its natural size in points. The limits
    // are wide because the exact advance depends on the font in use.
    const TextMetrics english = measureText("Hello world", style);
    const TextMetrics chinese = measureText("你好世界", style);
    EXPECT_EQ(english.lineCount, 1);
    EXPECT_GT(english.width, 40);
    EXPECT_LT(english.width, 120);
    EXPECT_GT(english.height, 13);
    // CJK glyphs are about one em wide each.
    EXPECT_NEAR(chinese.width, 4 * 13, 4);
    // Empty text has no lines at all, and no height either: a caller cannot take one line's height
    // from it.
    EXPECT_EQ(measureText("", style), (TextMetrics{0, 0, 0}));
    const TextMetrics bold = measureText("Hello world", TextStyle{13, FontWeight::bold});
    EXPECT_GT(bold.width, english.width) << "weight changes the glyphs";
}

TEST(DrawingTextTest, WrapsWithinAWidthAndAddsLineSpacing) {
    const std::string text = "今天我们讨论一下新的产品发布计划，然后 review the roadmap for the next quarter together";
    TextStyle style{13, FontWeight::medium};
    const TextMetrics oneLine = measureText(text, style);
    // The third argument is the width to wrap at, in points. The half point allowed below covers
    // rounding in the layout.
    const TextMetrics wrapped = measureText(text, style, 120.0);
    EXPECT_EQ(oneLine.lineCount, 1);
    EXPECT_GT(wrapped.lineCount, 3);
    EXPECT_LE(wrapped.width, 120.0 + 0.5);
    style.lineSpacing = 2;
    const TextMetrics spaced = measureText(text, style, 120.0);
    // The spacing goes between lines and not after the last one. Five lines with a spacing of 2
    // have four gaps and grow by 8 points, not 10.
    EXPECT_NEAR(spaced.height - wrapped.height, 2.0 * (wrapped.lineCount - 1), 1.0);
}

TEST(DrawingTextTest, InvalidUTF8IsReplacedNotDropped) {
    // The literal is split because a hex escape takes every hex digit after it, and c and d are
    // hex digits. The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
    const TextMetrics metrics = measureText(std::string("ab\xff\xfe" "cd"), TextStyle{});
    EXPECT_EQ(metrics.lineCount, 1);
    // Dropping the two bad bytes would leave the width of "abcd"; a greater width shows that
    // something visible stands in their place.
    EXPECT_GT(metrics.width, measureText("abcd", TextStyle{}).width);
}

TEST(DrawingTextTest, ChineseAndEnglishAreVisiblyDrawnInsideTheirMeasuredBox) {
    for (const std::string text : {"你好，世界", "Hello, world"}) {
        const TextStyle style{13, FontWeight::medium, Color::white(0.94), 2};
        const TextMetrics metrics = measureText(text, style);
        Image image(Size{200, 40}, 2);
        render(TextNode{text, style, {10, 10, 0, 0}}, image);
        // The node is placed at 10 points, which is pixel 20 at 2x. The measured size is scaled
        // the same way and rounded up, so that a pixel the text covers partly still belongs to the
        // box.
        const PixelBounds box{20, 20, static_cast<int>(std::ceil(metrics.width * 2)),
                              static_cast<int>(std::ceil(metrics.height * 2))};
        // Guards against text that measures correctly but draws nothing: more than 50 pixels
        // inside the box must reach an alpha of 0.3.
        EXPECT_GT(image.countDrawnPixels(box, 0.3), 50) << text;
        const auto drawn = image.drawnBounds(0.02);
        ASSERT_TRUE(drawn) << text;
        // Two pixels of slack leave room for antialiasing and for glyphs that reach slightly past
        // their advance.
        EXPECT_GE(drawn->x, box.x - 2) << text;
        EXPECT_LE(drawn->x + drawn->width, box.x + box.width + 2) << text;
        EXPECT_LE(drawn->y + drawn->height, box.y + box.height + 2) << text;
    }
}

TEST(DrawingTextTest, OneLineTextIsCutWithAnEllipsisOnlyWhenItDoesNotFit) {
    TextStyle style{13, FontWeight::semibold};
    // With a limit of one, a line break in the text does not start a new line, as the "line one"
    // checks below show; a limit of 0 means no limit.
    style.maxLines = 1;
    const std::string text = "A loading message that is far too long for a 420-point panel to show on one line";
    // The limit alone does not cut the text: with no width given it keeps its full length, which
    // has to exceed 300 for the cut at 120 to mean anything.
    const TextMetrics natural = measureText(text, style);
    EXPECT_EQ(natural.lineCount, 1);
    EXPECT_GT(natural.width, 300);
    // Here the width comes from the node's frame, 120 points, and the text has to shrink to fit on
    // its single line.
    const TextMetrics cut = measureTextNode(TextNode{text, style, {0, 0, 120, 0}, {}, {}});
    EXPECT_EQ(cut.lineCount, 1);
    EXPECT_LE(cut.width, 120.5);
    EXPECT_EQ(measureText("line one\nline two", style).lineCount, 1) << "line breaks are not honoured";
    style.maxLines = 0;
    EXPECT_EQ(measureText("line one\nline two", style).lineCount, 2);
}

TEST(DrawingTextTest, SpansColourTheirBytesAndHitTestingFindsThem) {
    const TextStyle style{13, FontWeight::medium, Color::white()};
    const std::string text = "go to https://a.io now";
    // The span is a range of bytes whose end is exclusive: "go to " takes bytes 0 to 5 and the 12
    // bytes of the link run from 6 up to 18.
    TextNode node{text, style, {0, 0, 300, 0}, {{6, 18, Color{0, 0, 1, 1}, true}}, {}};
    Image image(Size{300, 24}, 2);
    render(node, image);
    // The link's place is worked out by measuring the pieces separately, so pixels can be sorted
    // into link and rest without asking the layout under test.
    const double before = measureText("go to ", style).width;
    const double link = measureText("https://a.io", style).width;
    int blue = 0;
    int white = 0;
    for (int y = 0; y < image.pixelHeight(); ++y) {
        for (int x = 0; x < image.pixelWidth(); ++x) {
            const Color p = image.pixel(x, y);
            if (p.alpha < 0.5) continue;
            // The measured edges are in points, hence the factor 2. The range is drawn in by a
            // pixel on both sides, so a pixel right at the edge does not count as inside the link.
            const bool inLink = x > before * 2 + 1 && x < (before + link) * 2 - 1;
            // A wrongly coloured pixel subtracts 1000, far more than one correct pixel adds, so a
            // few strays push the count below 50 and fail the test. Pixels under half alpha were
            // skipped above because antialiased edges have no clear colour.
            if (p.blue > 0.8 && p.red < 0.2) blue += inLink ? 1 : -1000;
            if (p.red > 0.8 && p.blue > 0.8) white += inLink ? -1000 : 1;
        }
    }
    EXPECT_GT(blue, 50) << "the span is blue, and only inside it";
    EXPECT_GT(white, 50) << "the rest keeps the style's colour";
    // Asks at the middle of the link, a little below the top of the line. The result is a byte
    // index into the node's text and must fall in the span's 6 to 17; a point far below the text
    // yields no index.
    const auto index = textByteIndexAt(node, {before + link / 2, 8});
    ASSERT_TRUE(index);
    EXPECT_GE(*index, 6u);
    EXPECT_LT(*index, 18u);
    EXPECT_FALSE(textByteIndexAt(node, {before, 60})) << "below the text";
}

TEST(DrawingTextTest, AttachmentsStandInTheTextAndAdvanceByTheirWidth) {
    const TextStyle style{13, FontWeight::medium};
    auto square = std::make_shared<Image>(Size{20, 16}, 2);
    render(FillNode{Shape::rectangle({0, 0, 20, 16}), Color{1, 0, 0, 1}}, *square);
    const std::string text = "ab\uFFFCcd";
    const TextNode node{text, style, {0, 0, 0, 0}, {}, {{2, {20, 16}, 4, square}}};
    const double plain = measureText("abcd", style).width;
    // The attachment advances by its own width of 20 points, not by the width of a glyph for
    // U+FFFC.
    EXPECT_NEAR(measureTextNode(node).width, plain + 20, 1.0);
    Image image(Size{100, 24}, 2);
    render(node, image);
    const auto red = image.drawnBounds(0.5, PixelBounds{0, 0, 200, 48});
    ASSERT_TRUE(red);
    const double ab = measureText("ab", style).width;
    // Ten points past "ab" is the middle of the 20-point square, doubled to reach pixels. Pure red
    // there means that neither a glyph nor the following text is drawn over it.
    EXPECT_NEAR(image.pixel(static_cast<int>((ab + 10) * 2), 12).red, 1, 0.01);
    EXPECT_NEAR(image.pixel(static_cast<int>((ab + 10) * 2), 12).green, 0, 0.01);
    // An attachment whose index does not hold U+FFFC is left out rather than drawn over a character.
    const TextNode misplaced{"abcd", style, {0, 0, 0, 0}, {}, {{1, {20, 16}, 4, square}}};
    Image other(Size{100, 24}, 2);
    render(misplaced, other);
    // Byte 1 is the letter b, so the square must not appear. The probe is the very pixel that was
    // red above.
    EXPECT_LT(other.pixel(static_cast<int>((ab + 10) * 2), 12).red, 0.5);
}

TEST(DrawingTextTest, NodesLayOutAlikeOnlyWithTheSameTextStyleWidthAndExtras) {
    const auto image = std::make_shared<Image>(4, 4, 1);
    const TextNode base{"你好 \xEF\xBF\xBC world", TextStyle{}, {0, 6, 300, 0},
                        {TextSpan{0, 3, Color{1, 0, 0, 1}, false}}, {TextAttachment{7, {10, 10}, 2, image}}};
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each changes a
        // copy of the base, so no case affects the next.
        void (*change)(TextNode&);
        bool alike;
    };
    // Position and attachment image may differ, since they matter only when the layout is drawn.
    // Colours count as a difference even though they move no glyph, and so do an attachment's size
    // and descent, which decide the space it takes.
    const Case cases[] = {
        {"unchanged", [](TextNode&) {}, true},
        {"moved", [](TextNode& n) { n.frame.x = 40; n.frame.y = -3; }, true},
        {"another attachment image",
         [](TextNode& n) { n.attachments[0].image = std::make_shared<Image>(2, 2, 1); }, true},
        {"text", [](TextNode& n) { n.text += "!"; }, false},
        {"width", [](TextNode& n) { n.frame.width = 200; }, false},
        {"font size", [](TextNode& n) { n.style.pointSize = 14; }, false},
        {"text colour", [](TextNode& n) { n.style.color = Color::black(); }, false},
        {"span colour", [](TextNode& n) { n.spans[0].color = Color{0, 1, 0, 1}; }, false},
        {"span underline", [](TextNode& n) { n.spans[0].underline = true; }, false},
        {"no spans", [](TextNode& n) { n.spans.clear(); }, false},
        {"attachment size", [](TextNode& n) { n.attachments[0].size.width = 12; }, false},
        {"attachment descent", [](TextNode& n) { n.attachments[0].descent = 3; }, false},
    };
    for (const Case& c : cases) {
        TextNode changed = base;
        c.change(changed);
        EXPECT_EQ(laysOutAlike(base, changed), c.alike) << c.name;
        // Asked in both directions, so a comparison that walks only one node's spans or
        // attachments would show up, for instance when the other has none.
        EXPECT_EQ(laysOutAlike(changed, base), c.alike) << c.name;
    }
}

// The attachments of a text are placed in one walk over its lines; each must land where Pango puts its index
// (the position of the index, on its line's baseline), whatever line, alignment or order it stands in.
TEST(DrawingTextTest, AttachmentsArePlacedWherePangoPutsTheirIndex) {
    const std::string cell = "\xEF\xBF\xBC";
    const std::string text = cell + "今天我们" + cell + "讨论一下 review" + cell + " the roadmap " + cell + cell;
    const auto at = [&](std::size_t n) {
        std::size_t index = 0;
        for (std::size_t found = 0;; ++found, index += cell.size()) {
            index = text.find(cell, index);
            if (found == n) return index;
        }
    };
    const auto image = std::make_shared<Image>(4, 4, 1);
    std::vector<TextAttachment> attachments;
    for (std::size_t n = 0; n < 5; ++n) {
        attachments.push_back({at(4 - n), {8 + static_cast<double>(n), 15}, 3, image});
    }
    attachments.push_back({1, {8, 15}, 3, image});            // not where a stand-in starts
    attachments.push_back({text.size(), {8, 15}, 3, image});  // past the text
    for (const TextAlignment alignment : {TextAlignment::leading, TextAlignment::center, TextAlignment::trailing}) {
        TextStyle style;
        style.alignment = alignment;
        style.lineSpacing = 2;
        const TextNode node{text, style, {0, 0, 90, 0}, {}, attachments};
        // The null argument stands where a Cairo context could be passed; the layout is then made
        // without a scaled context. The reference is ours and is released at the end of the loop.
        PangoLayout* layout = internal::makeNodeLayout(nullptr, node);
        // Wrapping at 90 points has to give at least three lines, otherwise the walk over the
        // lines and the alignment would hardly be exercised.
        ASSERT_GT(pango_layout_get_line_count(layout), 2);
        // The result has one entry per attachment in the same order, with no value for one that
        // cannot be placed.
        const std::vector<std::optional<Point>> origins = internal::attachmentOrigins(layout, node.attachments);
        ASSERT_EQ(origins.size(), attachments.size());
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            const TextAttachment& attachment = attachments[i];
            std::optional<Point> expected;
            if (i < 5) {
                PangoRectangle position{};
                pango_layout_index_to_pos(layout, static_cast<int>(attachment.byteIndex), &position);
                int line = 0;
                // Pango is asked for the line number first, and an iterator is then stepped to
                // that line, since the baseline is read from the iterator. Pango's units are
                // divided by PANGO_SCALE to get points.
                pango_layout_index_to_line_x(layout, static_cast<int>(attachment.byteIndex), FALSE, &line, nullptr);
                PangoLayoutIter* iter = pango_layout_get_iter(layout);
                for (int n = 0; n < line; ++n) pango_layout_iter_next_line(iter);
                const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
                pango_layout_iter_free(iter);
                // The origin is the image's top left corner. Its bottom lies 3 points below the
                // baseline and it is 15 high, so its top is 12 points above the baseline.
                expected = Point{static_cast<double>(position.x) / PANGO_SCALE, baseline + 3 - 15};
            }
            EXPECT_EQ(origins[i], expected) << "attachment " << i << ", alignment " << static_cast<int>(alignment);
        }
        g_object_unref(layout);
    }
}

// A layout kept on the thread and no longer held elsewhere takes the next new text instead of a new layout being
// made. Whatever it held before (another text, style, width, line limit, spans or attachments, text that was not
// valid UTF-8), it must lay out, place the attachments and draw exactly as a new layout of the node does; a layout
// of another transformation's context is not given the text.
TEST(DrawingTextTest, AKeptLayoutGivenANewTextLaysOutAndDrawsAsANewLayout) {
    const std::string cell = "\xEF\xBF\xBC";
    const auto image = std::make_shared<Image>(4, 4, 1);
    // Builds attachments from pairs of byte index and width; height and descent are the same for
    // all, so the cases differ in where and how wide the cells are.
    const auto cells = [&](std::initializer_list<std::pair<std::size_t, double>> placed) {
        std::vector<TextAttachment> attachments;
        for (const auto& [index, width] : placed) attachments.push_back({index, {width, 18}, 4, image});
        return attachments;
    };
    TextStyle twoLines;
    twoLines.maxLines = 2;
    TextStyle oneLine;
    oneLine.maxLines = 1;
    TextStyle centred{15, FontWeight::bold};
    centred.alignment = TextAlignment::center;
    centred.lineSpacing = 3;
    const TextStyle transcript{13, FontWeight::medium, Color::white(0.94), 2};
    const std::string sentence = "please meet me at three, then review the roadmap for the next quarter";
    struct Case {
        const char* name;
        TextNode before;
        TextNode after;
    };
    // Each case leaves something in the old layout that the new text must not inherit. Cell
    // positions are byte offsets in the node's own text: in the first case "please m" takes 8
    // bytes, the cell 3 and the letter e one, so the next cells start at 12 and 15. In the last
    // case the invalid byte counts as one, which puts the cell at 11.
    const Case cases[] = {
        {"plain, then longer with cells", {"a few words", transcript, {0, 0, 300, 0}},
         {"please m" + cell + "e" + cell + cell + " me", transcript, {0, 0, 300, 0}, {},
          cells({{8, 11}, {12, 7}, {15, 5}})}},
        {"cells and spans, then none", {"please m" + cell + "et", transcript, {0, 0, 300, 0},
          {TextSpan{0, 6, Color{1, 0, 0, 1}, true}}, cells({{8, 11}})},
         {"please meet", transcript, {0, 0, 300, 0}}},
        {"cells, then others", {cell + "lease " + cell + cell + "et", transcript, {0, 0, 300, 0}, {},
                                cells({{0, 8}, {9, 11}, {12, 7}})},
         {"pl" + cell + "ase me" + cell + "t", transcript, {0, 0, 300, 0}, {}, cells({{2, 7}, {11, 5}})}},
        {"two lines at most, then every line", {sentence, twoLines, {0, 0, 120, 0}}, {sentence, TextStyle{}, {0, 0, 120, 0}}},
        {"wrapped, then unwrapped", {sentence + " again", twoLines, {0, 0, 120, 0}}, {sentence, twoLines, {0, 0, 0, 0}}},
        {"one line, then every line", {"first\nsecond\nthird", oneLine, {0, 0, 60, 0}},
         {"first\nsecond\nthird", TextStyle{}, {0, 0, 60, 0}}},
        {"another style", {sentence, centred, {0, 0, 200, 0}}, {sentence + " and more", TextStyle{}, {0, 0, 200, 0}}},
        {"narrower with other cells", {"今天我们" + cell + "讨论一下 review " + cell, transcript, {0, 0, 150, 0}, {},
                                       cells({{12, 13}, {35, 9}})},
         {"今天我们" + cell + "讨论一下 review " + cell, transcript, {0, 0, 90, 0}, {}, cells({{12, 9}, {35, 13}})}},
        {"not UTF-8, then UTF-8", {"bad \xFF text " + cell, transcript, {0, 0, 300, 0}, {}, cells({{11, 8}})},
         {"good text " + cell, transcript, {0, 0, 300, 0}, {}, cells({{10, 8}})}},
    };
    const auto drawn = [](PangoLayout* layout) {
        // The vector starts as transparent pixels and owns them; the Cairo surface only borrows
        // the memory. Context and surface are therefore destroyed before the vector is returned.
        std::vector<std::uint32_t> pixels(320 * 120);
        cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                       CAIRO_FORMAT_ARGB32, 320, 120, 320 * 4);
        cairo_t* cr = cairo_create(surface);
        cairo_move_to(cr, 4, 4);
        pango_cairo_show_layout(cr, layout);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return pixels;
    };
    // Ink and logical boxes and the line count go into one array, so a single comparison covers
    // both what is drawn and what is measured, in Pango's own units without rounding.
    const auto extents = [](PangoLayout* layout) {
        PangoRectangle ink{};
        PangoRectangle logical{};
        pango_layout_get_extents(layout, &ink, &logical);
        return std::array<int, 9>{ink.x,          ink.y,          ink.width, ink.height,
                                  logical.x,      logical.y,      logical.width, logical.height,
                                  pango_layout_get_line_count(layout)};
    };
    // A thread of its own starts with no layouts kept. Every `before` is laid out and let go, oldest first, so the
    // cases' layouts take theirs in turn; the rest of the sixteen kept are texts no case has.
    std::thread([&] {
        // Holds plain addresses without a reference. They are compared later to see which layout
        // was reused and are not used to reach the layouts.
        std::vector<PangoLayout*> taken;
        // Fills every place on the thread, cases first and fillers after. With room left, a new
        // text could simply get a new layout and nothing would be reused.
        for (std::size_t i = 0; i < internal::keptLayoutsPerThread; ++i) {
            const TextNode filler{"filler " + std::to_string(i), TextStyle{}, {0, 0, 100, 0}};
            const TextNode& before = i < std::size(cases) ? cases[i].before : filler;
            PangoLayout* layout = internal::keptNodeLayout(before, internal::identityTransform);
            // Forces the layout to be computed now, so that the later reuse meets lines and
            // extents already worked out from the old text.
            pango_layout_get_extents(layout, nullptr, nullptr);
            taken.push_back(layout);
            // Gives up the caller's reference. A layout still held here would not be free to take
            // another text.
            g_object_unref(layout);
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            PangoLayout* kept = internal::keptNodeLayout(c.after, internal::identityTransform);
            PangoLayout* fresh = internal::makeNodeLayout(nullptr, c.after);
            // The same address as the case's `before` shows that this layout really was reused.
            // Without it the checks below might compare two new layouts and prove nothing.
            EXPECT_EQ(kept, taken[i]);
            EXPECT_EQ(extents(kept), extents(fresh));
            EXPECT_EQ(internal::attachmentOrigins(kept, c.after.attachments),
                      internal::attachmentOrigins(fresh, c.after.attachments));
            const std::vector<std::uint32_t> pixels = drawn(fresh);
            // Counts transparent pixels and requires that they are not all of them, so two blank
            // drawings cannot pass as equal.
            EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0u), static_cast<std::ptrdiff_t>(pixels.size()));
            EXPECT_EQ(drawn(kept), pixels);
            g_object_unref(fresh);
            g_object_unref(kept);
        }
        // The oldest now lays out at 1x; a text at 2x gets a layout of that transformation's context.
        const TextNode twice{"at twice the size", TextStyle{}, {0, 0, 300, 0}};
        // The four numbers are a transformation that doubles both axes. The layouts kept so far
        // belong to the identity, so this text needs one whose context carries the factor 2.
        PangoLayout* kept = internal::keptNodeLayout(twice, {2, 0, 0, 2});
        const PangoMatrix* matrix = pango_context_get_matrix(pango_layout_get_context(kept));
        // A fatal assertion returns from the thread's function only; the test itself goes on after
        // the join.
        ASSERT_NE(matrix, nullptr);
        EXPECT_EQ(matrix->xx, 2);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, 2, 2);
        // The new layout takes its scale from a Cairo context scaled by 2, so both layouts are
        // compared under the same transformation.
        PangoLayout* fresh = internal::makeNodeLayout(cr, twice);
        EXPECT_EQ(extents(kept), extents(fresh));
        g_object_unref(fresh);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        g_object_unref(kept);
    }).join();
}

// A text measured again is answered from the measurements kept on the thread. Each case differs from the first
// in one thing that lays it out differently and is measured right after it; a new thread keeps nothing, so it
// measures afresh.
TEST(DrawingTextTest, AKeptMeasurementEqualsAFreshOneForTextsThatDifferInOneThing) {
    struct Case {
        const char* name;
        std::string text;
        TextStyle style;
        std::optional<double> width;
    };
    // The English line is the wider, and a line break makes two lines.
    const std::string sentence = "review the roadmap for the next quarter together\n今天我们讨论一下新的产品发布计划";
    const TextStyle plain;
    // Takes the plain style and applies one change to a copy, which keeps each case to a single
    // difference.
    const auto styled = [&](void (*change)(TextStyle&)) {
        TextStyle style = plain;
        change(style);
        return style;
    };
    const Case first{"first", sentence, plain, std::nullopt};
    // The changes cover the text, five fields of the style and the width. Each must alter the
    // metrics: a limit of one line removes the second line, for instance, and a width of 120 wraps
    // both.
    const Case cases[] = {
        {"one character", "R" + sentence.substr(1), plain, std::nullopt},
        {"font family", sentence, styled([](TextStyle& s) { s.family = "DejaVu Serif"; }), std::nullopt},
        {"font weight", sentence, styled([](TextStyle& s) { s.weight = FontWeight::bold; }), std::nullopt},
        {"font size", sentence, styled([](TextStyle& s) { s.pointSize = 14; }), std::nullopt},
        {"line spacing", sentence, styled([](TextStyle& s) { s.lineSpacing = 3; }), std::nullopt},
        {"line limit", sentence, styled([](TextStyle& s) { s.maxLines = 1; }), std::nullopt},
        {"width", sentence, plain, 120},
    };
    const auto afresh = [](const Case& c) {
        TextMetrics metrics;
        // Measures on a thread that has kept nothing. The join comes before the return, so the
        // result written through the reference is complete when it is read.
        std::thread([&] { metrics = measureText(c.text, c.style, c.width); }).join();
        return metrics;
    };
    const TextMetrics firstAfresh = afresh(first);
    for (const Case& c : cases) {
        const TextMetrics fresh = afresh(c);
        // Otherwise a key that left this out could not show.
        EXPECT_NE(fresh, firstAfresh) << c.name;
        // The first text is measured again before every case, so the case that follows meets a
        // kept result differing in exactly one thing. If that thing were missing from the lookup,
        // the case would get the first text's metrics.
        EXPECT_EQ(measureText(first.text, first.style, first.width), firstAfresh) << c.name;
        EXPECT_EQ(measureText(c.text, c.style, c.width), fresh) << c.name;
        // Repeated at once, so that an answer taken from what is kept is compared with the fresh
        // one as well.
        EXPECT_EQ(measureText(c.text, c.style, c.width), fresh) << c.name << ", measured again";
    }
}

// Text drawn through a render cache reuses its layout while the text lays out alike; it must draw exactly what
// drawing it afresh draws, whatever changes between frames.
TEST(DrawingTextTest, TextThroughTheRenderCacheDrawsWhatTextDrawnAfreshDraws) {
    struct Frame {
        const char* name;
        std::string text;
        double width;
        Point offset;
        double scale;
        Color color;
    };
    const std::string chinese = "今天我们讨论一下新的产品发布计划，然后 review the roadmap";
    // Each frame differs from the one before in one respect, apart from "again", which repeats the
    // first, and "back to the first", which undoes several changes at once. Scrolling by -7.5
    // points is 15 whole pixels at 2x and lifts the first line partly above the image.
    const Frame frames[] = {
        {"first", chinese, 200, {0, 0}, 2, Color::white()},
        {"again", chinese, 200, {0, 0}, 2, Color::white()},
        {"scrolled", chinese, 200, {0, -7.5}, 2, Color::white()},
        {"more text", chinese + " together", 200, {0, -7.5}, 2, Color::white()},
        {"narrower", chinese + " together", 150, {0, -7.5}, 2, Color::white()},
        {"at 1x", chinese + " together", 150, {0, -7.5}, 1, Color::white()},
        {"another colour", chinese + " together", 150, {0, -7.5}, 1, Color{0.4, 0.8, 1, 0.9}},
        {"back to the first", chinese, 200, {0, 0}, 2, Color::white()},
    };
    // One cache serves all frames. Made inside the loop, it would be empty for each frame and
    // nothing would ever be reused.
    RenderCache cache;
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.name);
        TextStyle style;
        style.color = frame.color;
        GroupNode group;
        group.offset = frame.offset;
        // The frame's height is 0 and its width sets where the lines break, so a change of width
        // calls for a new layout while a change of the group's offset does not.
        group.children.push_back(TextNode{frame.text, style, {4, 6, frame.width, 0}});
        Image afresh(Size{220, 90}, frame.scale);
        Image cached(Size{220, 90}, frame.scale);
        render(group, afresh);
        render(group, cached, cache);
        // Makes sure that there is enough text in the image for the comparison to say something.
        EXPECT_GT(afresh.countDrawnPixels({0, 0, afresh.pixelWidth(), afresh.pixelHeight()}), 100);
        int differing = 0;
        // Compares pixel by pixel and counts, so a failure shows whether a few pixels or the whole
        // text went wrong.
        for (int i = 0; i < afresh.pixelWidth() * afresh.pixelHeight(); ++i) {
            differing += afresh.data()[i] != cached.data()[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0);
    }
    // Shows that the cache took part: if it had been ignored, the images would match just as well.
    EXPECT_GT(cache.entryCount(), 0u);
}

TEST(DrawingRendererPolylineTest, OpenPolylineStrokesThroughItsPoints) {
    Image image(Size{40, 40}, 1);
    StrokeNode stroke{Shape::polyline({{5, 20}, {15, 30}, {35, 5}}), Color::white(), 3};
    render(stroke, image);
    // The probes lie at the middle of each segment: (10, 25) between the first two points and
    // about (25, 17) between the last two.
    EXPECT_GT(image.pixel(10, 25).alpha, 0.5);
    EXPECT_GT(image.pixel(25, 17).alpha, 0.5);
    // A closing edge from (35, 5) back to (5, 20) would pass through (20, 12.5), right at this
    // pixel.
    EXPECT_EQ(image.pixel(20, 12).alpha, 0) << "an open path: no closing edge back to the start";
    // The shape's rectangle is the box round its points, x 5 to 35 and y 5 to 30. The line width
    // is not part of it, so the stroke reaches beyond.
    EXPECT_EQ(Shape::polyline({{5, 20}, {15, 30}, {35, 5}}).rect, (Rect{5, 5, 30, 25}));
}

}  // namespace
}  // namespace kestrova::drawing
