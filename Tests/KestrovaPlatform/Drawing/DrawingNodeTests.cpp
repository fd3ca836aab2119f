/*
 * Builds one group that holds other nodes two levels deep, then checks that equality notices a
 * single edit to it. Each case takes a fresh copy of the base group, applies its edit and expects
 * the copy to be unequal to the base, compared as groups and as nodes. A second group built from
 * the same image and mask must then compare equal, so a comparison that fails for everything
 * cannot pass.
 */
#include "KestrovaPlatform/Drawing/DrawingNode.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::drawing {
namespace {

// A group with every value of its own set and children of each kind, as a frame's layers are.
GroupNode fullGroup(const std::shared_ptr<const Image>& image, const std::shared_ptr<const Node>& mask) {
    GroupNode inner;
    // The tint is set here so that the case which resets it has something to remove.
    inner.children.push_back(ImageNode{image, {1, 2, 3, 4}, 0.5, BlendMode::normal, Color::white()});
    inner.children.push_back(TextNode{"label", {}, {0, 0, 50, 0}, {}, {}});
    // The two placements differ in frame and tint, so swapping them changes the run.
    inner.children.push_back(MaskRunNode{image, {{{1, 1, 2, 2}, Color::white(0.5)}, {{4, 1, 2, 2}, Color::black()}}});
    GroupNode group;
    group.children.push_back(FillNode{Shape::capsule({0, 0, 40, 20}), Color::black()});
    // The order of children matters: the cases reach this group as child 1, and its image, text
    // and mask run as children 0, 1 and 2.
    group.children.push_back(std::move(inner));
    group.offset = {3, 4};
    // These values must differ from those the cases assign. With a scale of 1 here, the case
    // setting it to 1 would change nothing and its check would fail.
    group.scaleX = 2;
    group.scaleY = 0.5;
    group.opacity = 0.75;
    group.blend = BlendMode::screen;
    group.blurRadius = 6;
    group.clip = Shape::roundedRectangle({0, 0, 40, 20}, 8);
    group.mask = mask;
    return group;
}

// Comparing a group's own values before its children must still tell every one of them apart, at any depth.
TEST(DrawingNodeTest, GroupsDifferingInAnyOneValueOrChildCompareUnequal) {
    const auto image = std::make_shared<Image>(Size{4, 4}, 1);
    const auto mask = std::make_shared<const Node>(FillNode{Shape::ellipse({0, 0, 10, 10}), Color::white()});
    const GroupNode base = fullGroup(image, mask);
    struct Case {
        std::string name;
        std::function<void(GroupNode&)> change;
    };
    // std::get throws if the child holds another kind of node, so reordering the children in
    // fullGroup shows up as an exception.
    const auto inner = [](GroupNode& group) -> GroupNode& { return std::get<GroupNode>(group.children[1].content); };
    const auto run = [&](GroupNode& group) -> MaskRunNode& { return std::get<MaskRunNode>(inner(group).children[2].content); };
    // Some edits capture the helpers, image and mask by reference, so those locals must outlive
    // this list.
    const std::vector<Case> cases{
        {"offset x", [](GroupNode& g) { g.offset.x = 3.5; }},
        {"offset y", [](GroupNode& g) { g.offset.y = 0; }},
        {"scale x", [](GroupNode& g) { g.scaleX = 1; }},
        {"scale y", [](GroupNode& g) { g.scaleY = 1; }},
        {"opacity", [](GroupNode& g) { g.opacity = 0.7; }},
        {"blend", [](GroupNode& g) { g.blend = BlendMode::plusLighter; }},
        {"blur", [](GroupNode& g) { g.blurRadius = 0; }},
        {"no clip", [](GroupNode& g) { g.clip.reset(); }},
        {"clip's radius", [](GroupNode& g) { g.clip->cornerRadius = 9; }},
        {"clip's kind", [](GroupNode& g) { g.clip->kind = ShapeKind::rectangle; }},
        {"no mask", [](GroupNode& g) { g.mask.reset(); }},
        // Masks and images are compared as objects: the same drawing in another object is another drawing.
        {"a mask alike in another object", [&](GroupNode& g) { g.mask = std::make_shared<const Node>(*mask); }},
        {"a child more", [](GroupNode& g) { g.children.push_back(FillNode{Shape::rectangle({}), Color::black()}); }},
        {"a child less", [](GroupNode& g) { g.children.pop_back(); }},
        {"children swapped", [](GroupNode& g) { std::swap(g.children[0], g.children[1]); }},
        {"a fill's colour", [](GroupNode& g) { std::get<FillNode>(g.children[0].content).paint = Color::white(); }},
        {"a nested group's opacity", [&](GroupNode& g) { inner(g).opacity = 0.5; }},
        {"a nested image's tint", [&](GroupNode& g) { std::get<ImageNode>(inner(g).children[0].content).tint.reset(); }},
        {"a nested image alike in another object",
         [&](GroupNode& g) {
             // Same size and scale as the first image, so only the object's identity differs.
             std::get<ImageNode>(inner(g).children[0].content).image = std::make_shared<Image>(Size{4, 4}, 1);
         }},
        {"a nested text", [&](GroupNode& g) { std::get<TextNode>(inner(g).children[1].content).text = "labels"; }},
        {"a placement's tint", [&](GroupNode& g) { run(g).placements[1].tint.alpha = 0.99; }},
        {"a placement's frame", [&](GroupNode& g) { run(g).placements[0].frame.height = 2.5; }},
        {"a placement less", [&](GroupNode& g) { run(g).placements.pop_back(); }},
        {"placements swapped", [&](GroupNode& g) { std::swap(run(g).placements[0], run(g).placements[1]); }},
        {"a run's mask alike in another object", [&](GroupNode& g) { run(g).mask = std::make_shared<Image>(*image); }},
    };
    for (const Case& test : cases) {
        // Copying anew keeps edits from piling up, since an earlier difference would hide a later
        // one that goes unnoticed.
        GroupNode changed = base;
        test.change(changed);
        EXPECT_FALSE(changed == base) << test.name;
        // Checked in both directions, as an operator could miss a difference from one side only.
        EXPECT_FALSE(base == changed) << test.name;
        EXPECT_FALSE(Node(changed) == Node(base)) << test.name;
    }
    EXPECT_TRUE(fullGroup(image, mask) == base) << "the same values, images and mask";
    EXPECT_TRUE(Node(fullGroup(image, mask)) == Node(base));
}

}  // namespace
}  // namespace kestrova::drawing
