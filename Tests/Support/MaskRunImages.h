// Mask runs spelled out as the tinted images they stand for, one ImageNode per placement in the run's place among
// its group's children: what tests hold a run's drawing, and the changes told between runs, to.
#pragma once

#include <variant>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova::testing {

inline void appendRunAsImages(const drawing::MaskRunNode& run, std::vector<drawing::Node>& nodes) {
    for (const drawing::MaskPlacement& placement : run.placements) {
        nodes.push_back(drawing::ImageNode{run.mask, placement.frame, 1, drawing::BlendMode::normal, placement.tint});
    }
}

// The tree with every mask run, at any depth, spelled out (a run that is the tree itself becomes a group of its images).
inline drawing::Node withRunsAsImages(const drawing::Node& node) {
    if (const auto* run = std::get_if<drawing::MaskRunNode>(&node.content)) {
        drawing::GroupNode group;
        appendRunAsImages(*run, group.children);
        return group;
    }
    const auto* group = std::get_if<drawing::GroupNode>(&node.content);
    if (!group) return node;
    drawing::GroupNode spelled = *group;
    spelled.children.clear();
    for (const drawing::Node& child : group->children) {
        if (const auto* run = std::get_if<drawing::MaskRunNode>(&child.content)) {
            appendRunAsImages(*run, spelled.children);
        } else {
            spelled.children.push_back(withRunsAsImages(child));
        }
    }
    return spelled;
}

}  // namespace kestrova::testing
