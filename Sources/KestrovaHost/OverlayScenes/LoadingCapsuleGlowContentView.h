// The loading glow drawn along the inside of the overlay surface's outline: a faint resting ring in a six-colour
// angular gradient and, while active, a bright segment that travels once round the outline every 2.2 s. The
// frame is a function of the clock alone, so every glow on screen shows its segment at the same place.
#pragma once

#include <optional>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

class LoadingCapsuleGlowContentView {
public:
    struct Segment {
        double from = 0;  // fractions of the outline's length from its start point
        double to = 0;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    // surfaceCornerRadius absent: a capsule outline; present: a rounded rectangle with that radius.
    LoadingCapsuleGlowContentView(bool isActive, std::optional<double> surfaceCornerRadius, bool drawsBlackBackground,
                                  bool reduceMotion = false);

    bool isActive() const { return isActive_; }
    std::optional<double> surfaceCornerRadius() const { return surfaceCornerRadius_; }
    bool drawsBlackBackground() const { return drawsBlackBackground_; }
    bool reduceMotion() const { return reduceMotion_; }

    // Where the bright segment is at a time in seconds since 1 January 2001 UTC: 0 unless active without reduced
    // motion, else the fraction of the current 2.2 s cycle, in [0, 1).
    double progress(double referenceTime) const;
    // The one or two stretches of outline the sweep mask covers for a progress: the second only when the segment
    // runs past the outline's end (wrapping to its start).
    static std::vector<Segment> sweepSegments(double progress);

    // The glow redraws at most 30 times a second, on a schedule of the clock: a frame at any time shows the glow at
    // the start of the 1/30 s tick that time falls in, so frames drawn more often repeat the tick's glow unchanged.
    static constexpr double redrawInterval = 1.0 / 30;
    static double timelineDate(double referenceTime);

    // The frame for a view of this size at a time (drawn at the time's tick).
    drawing::Node body(drawing::Size size, double referenceTime) const;

private:
    bool isActive_;
    std::optional<double> surfaceCornerRadius_;
    bool drawsBlackBackground_;
    bool reduceMotion_;
};

}  // namespace kestrova
