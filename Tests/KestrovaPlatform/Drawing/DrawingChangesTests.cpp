#include "KestrovaPlatform/Drawing/DrawingChanges.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrova::drawing {
namespace {

// A stage like the overlay's: a rounded panel, a label and a clipped strip whose content moves.
Node stage(Node strip, Node label = TextNode{"label", {}, {20, 10, 100, 20}, {}, {}}) {
    GroupNode root;
    root.clip = Shape::roundedRectangle({10, 10, 180, 80}, 20);
    root.children.push_back(FillNode{Shape::roundedRectangle({10, 10, 180, 80}, 20), Color::black()});
    root.children.push_back(std::move(label));
    GroupNode clipped;
    clipped.offset = {40, 50};
    clipped.clip = Shape::rectangle({0, 0, 100, 20});
    clipped.children.push_back(std::move(strip));
    root.children.push_back(std::move(clipped));
    return root;
}

Node dot(double x) { return FillNode{Shape::ellipse({x, 5, 4, 4}), Color::white()}; }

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
        // Text reaches as far as its lines go; the panel's clip still bounds it.
        {"changed text", stage(dot(10)), stage(dot(10), TextNode{"other", {}, {20, 10, 100, 20}, {}, {}}),
         {18, 18, 364, 164}},
        {"changed text on no clip", TextNode{"label", {}, {20, 10, 100, 20}, {}, {}},
         TextNode{"other", {}, {20, 10, 100, 20}, {}, {}}, whole},
        // A blur spreads a change; the strip's clip still bounds it.
        {"a blurred group changed", stage(blurred), stage(blurredMoved), {78, 98, 204, 44}},
        {"a different kind of root", stage(dot(10)), dot(10), {18, 8, 364, 174}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(changedPixels(test.before, test.after, 2, 400, 200), test.expected) << test.name;
    }
    // Only what lies on the target counts.
    EXPECT_EQ(changedPixels(stage(dot(10)), stage(dot(30)), 2, 120, 115), (PixelBounds{98, 108, 22, 7}));
}

}  // namespace
}  // namespace kestrova::drawing
