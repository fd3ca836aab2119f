#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingChanges.h"
#include "KestrovaPlatform/Drawing/Internal/BilinearEnlargement.h"
#include "KestrovaPlatform/Drawing/Internal/ConicAngles.h"
#include "KestrovaPlatform/Drawing/Internal/HalfSizeFilter.h"
#include "KestrovaPlatform/Drawing/Internal/LayerBlur.h"
#include "KestrovaPlatform/Drawing/Internal/PangoText.h"
#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

namespace kestrova::drawing {

namespace {

struct CairoSurface {
    cairo_surface_t* surface = nullptr;
    explicit CairoSurface(Image& image)
        : surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.data()),
                                                      CAIRO_FORMAT_ARGB32, image.pixelWidth(), image.pixelHeight(),
                                                      image.strideBytes())) {}
    // Rows of `width` pixels, only read.
    CairoSurface(const std::uint32_t* pixels, int width, int height)
        : surface(cairo_image_surface_create_for_data(
              reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels)), CAIRO_FORMAT_ARGB32, width, height,
              width * 4)) {}
    ~CairoSurface() { cairo_surface_destroy(surface); }
    CairoSurface(const CairoSurface&) = delete;
    CairoSurface& operator=(const CairoSurface&) = delete;
};

struct CairoContext {
    cairo_t* context;
    explicit CairoContext(cairo_surface_t* surface) : context(cairo_create(surface)) {}
    ~CairoContext() { cairo_destroy(context); }
    CairoContext(const CairoContext&) = delete;
    CairoContext& operator=(const CairoContext&) = delete;
};

double f(double value) { return finiteOrZero(value); }
double unit(double value) { return std::clamp(f(value), 0.0, 1.0); }

// A shape's rectangle as it is drawn (no size below zero, nothing that is not finite).
Rect drawnRect(const Shape& shape) {
    return {f(shape.rect.x), f(shape.rect.y), std::max(f(shape.rect.width), 0.0), std::max(f(shape.rect.height), 0.0)};
}

// The corners' radius of a rounded rectangle or capsule drawn in `r`: at most half its shorter side; 0 for other
// shapes.
double drawnCornerRadius(const Shape& shape, const Rect& r) {
    if (shape.kind != ShapeKind::roundedRectangle && shape.kind != ShapeKind::capsule) return 0;
    const double limit = std::min(r.width, r.height) / 2;
    return shape.kind == ShapeKind::capsule ? limit : std::clamp(f(shape.cornerRadius), 0.0, limit);
}

void addShapePath(cairo_t* cr, const Shape& shape) {
    const Rect r = drawnRect(shape);
    cairo_new_path(cr);
    switch (shape.kind) {
        case ShapeKind::rectangle:
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            return;
        case ShapeKind::polyline:
            for (std::size_t i = 0; i < shape.points.size(); ++i) {
                const double x = f(shape.points[i].x);
                const double y = f(shape.points[i].y);
                if (i == 0) {
                    cairo_move_to(cr, x, y);
                } else {
                    cairo_line_to(cr, x, y);
                }
            }
            return;
        case ShapeKind::ellipse:
            if (r.width <= 0 || r.height <= 0) {
                return;
            }
            cairo_save(cr);
            cairo_translate(cr, r.midX(), r.midY());
            cairo_scale(cr, r.width / 2, r.height / 2);
            cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
            cairo_restore(cr);
            cairo_close_path(cr);
            return;
        case ShapeKind::roundedRectangle:
        case ShapeKind::capsule: {
            const double radius = drawnCornerRadius(shape, r);
            if (radius <= 0) {
                cairo_rectangle(cr, r.x, r.y, r.width, r.height);
                return;
            }
            // Circular corners stand in for the platform's continuous ones; they differ by a fraction of a point.
            // The outline starts at the top edge's left end and runs clockwise on screen.
            const double pi = std::numbers::pi;
            cairo_move_to(cr, r.x + radius, r.y);
            cairo_arc(cr, r.maxX() - radius, r.y + radius, radius, -pi / 2, 0);
            cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, pi / 2);
            cairo_arc(cr, r.x + radius, r.maxY() - radius, radius, pi / 2, pi);
            cairo_arc(cr, r.x + radius, r.y + radius, radius, pi, 3 * pi / 2);
            cairo_close_path(cr);
            return;
        }
    }
}

// Replaces the current path with the part between two fractions of its length.
void trimCurrentPath(cairo_t* cr, double from, double to) {
    from = unit(from);
    to = unit(to);
    if (from <= 0 && to >= 1) {
        return;
    }
    cairo_path_t* flat = cairo_copy_path_flat(cr);
    std::vector<Point> points;
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
        const cairo_path_data_t& header = flat->data[i];
        if (header.header.type == CAIRO_PATH_MOVE_TO || header.header.type == CAIRO_PATH_LINE_TO) {
            points.push_back({flat->data[i + 1].point.x, flat->data[i + 1].point.y});
        } else if (header.header.type == CAIRO_PATH_CLOSE_PATH && !points.empty()) {
            points.push_back(points.front());
        }
    }
    cairo_path_destroy(flat);
    cairo_new_path(cr);
    if (points.size() < 2 || to <= from) {
        return;
    }
    std::vector<double> lengths{0};
    for (std::size_t i = 1; i < points.size(); ++i) {
        lengths.push_back(lengths.back() + std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y));
    }
    const double total = lengths.back();
    if (total <= 0) {
        return;
    }
    const auto pointAt = [&](double distance) {
        const auto upper = std::upper_bound(lengths.begin(), lengths.end(), distance);
        const std::size_t index = std::clamp<std::size_t>(static_cast<std::size_t>(upper - lengths.begin()), 1,
                                                          points.size() - 1);
        const double segment = lengths[index] - lengths[index - 1];
        const double t = segment > 0 ? (distance - lengths[index - 1]) / segment : 0;
        return Point{points[index - 1].x + (points[index].x - points[index - 1].x) * t,
                     points[index - 1].y + (points[index].y - points[index - 1].y) * t};
    };
    const double start = from * total;
    const double end = to * total;
    const Point first = pointAt(start);
    cairo_move_to(cr, first.x, first.y);
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (lengths[i] > start && lengths[i] < end) {
            cairo_line_to(cr, points[i].x, points[i].y);
        }
    }
    const Point last = pointAt(end);
    cairo_line_to(cr, last.x, last.y);
}

void addStops(cairo_pattern_t* pattern, const std::vector<GradientStop>& stops) {
    for (const GradientStop& stop : stops) {
        cairo_pattern_add_color_stop_rgba(pattern, unit(stop.location), unit(stop.color.red), unit(stop.color.green),
                                          unit(stop.color.blue), unit(stop.color.alpha));
    }
}

Color colorAt(const std::vector<GradientStop>& stops, double location) {
    if (stops.empty()) {
        return Color{0, 0, 0, 0};
    }
    if (location <= unit(stops.front().location)) {
        return stops.front().color;
    }
    for (std::size_t i = 1; i < stops.size(); ++i) {
        const double a = unit(stops[i - 1].location);
        const double b = unit(stops[i].location);
        if (location <= b) {
            const double t = b > a ? (location - a) / (b - a) : 1;
            const Color& c0 = stops[i - 1].color;
            const Color& c1 = stops[i].color;
            return Color{c0.red + (c1.red - c0.red) * t, c0.green + (c1.green - c0.green) * t,
                         c0.blue + (c1.blue - c0.blue) * t, c0.alpha + (c1.alpha - c0.alpha) * t};
        }
    }
    return stops.back().color;
}

// An angular gradient's colours at evenly spaced locations round the turn, premultiplied ARGB, kept while the
// stops stay the same: working out the colour of a pixel is then one arc tangent and one look-up.
struct ConicColors {
    static constexpr int steps = 4096;
    std::vector<GradientStop> stops;
    std::vector<std::uint32_t> table;  // steps + 1 entries, the last at location 1
    // The pixels of the last outline's band of colours, reused by the next (see conicPixels).
    std::vector<std::uint32_t> bandPixels;

    const std::vector<std::uint32_t>& tableFor(const std::vector<GradientStop>& gradientStops) {
        if (table.size() == steps + 1 && stops == gradientStops) return table;
        stops = gradientStops;
        table.resize(steps + 1);
        for (int i = 0; i <= steps; ++i) {
            const Color color = colorAt(stops, static_cast<double>(i) / steps);
            const double alpha = unit(color.alpha);
            const auto channel = [alpha](double value) {
                return static_cast<std::uint32_t>(std::lround(unit(value) * alpha * 255));
            };
            table[i] = static_cast<std::uint32_t>(std::lround(alpha * 255)) << 24 | channel(color.red) << 16 |
                       channel(color.green) << 8 | channel(color.blue);
        }
        return table;
    }
};

// Where a closed stroke along a rectangle, rounded rectangle or capsule can reach, in device pixels: within `reach`
// of its outline, which runs along the sides of the box from `left` to `bottom` and round its corners at `radius`
// (sharp at 0, where a miter join reaches the box's corners grown by half the line width).
struct OutlineBand {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    double radius = 0;
    double reach = 0;
};

// How far, either side of the middle, the row at `distance` from the middle crosses a box of those half sides with
// corners of that radius; negative when it misses it.
double halfWidthAcross(double distance, double halfWidth, double halfHeight, double radius) {
    if (distance > halfHeight) return -1;
    const double straight = halfHeight - radius;
    if (distance <= straight) return halfWidth;
    const double intoCorner = distance - straight;
    return halfWidth - radius + std::sqrt(std::max(radius * radius - intoCorner * intoCorner, 0.0));
}

// Calls `visit(y, from, to)` for the runs of pixels [from, to) of each row of the box whose centres lie within the
// band's reach of its outline: every pixel the stroke covers at all is among them, since the reach takes in half the
// line width, half a pixel's diagonal, and more than Cairo's flattening of the corners and rounding of the points can
// add.
template <typename Visit>
void forEachRunInBand(const OutlineBand& band, int x0, int y0, int x1, int y1, const Visit& visit) {
    const double cx = (band.left + band.right) / 2;
    const double cy = (band.top + band.bottom) / 2;
    const double halfWidth = (band.right - band.left) / 2;
    const double halfHeight = (band.bottom - band.top) / 2;
    const double outerRadius = band.radius > 0 ? band.radius + band.reach : 0;
    const double innerHalfWidth = halfWidth - band.reach;
    const double innerHalfHeight = halfHeight - band.reach;
    const double innerRadius = std::max(band.radius - band.reach, 0.0);
    const bool hasInside = innerHalfWidth > 0 && innerHalfHeight > 0;
    for (int y = y0; y < y1; ++y) {
        const double distance = std::abs(y + 0.5 - cy);
        const double outer = halfWidthAcross(distance, halfWidth + band.reach, halfHeight + band.reach, outerRadius);
        if (outer < 0) continue;
        const int first = std::max(x0, static_cast<int>(std::ceil(cx - outer - 0.5)));
        const int last = std::min(x1 - 1, static_cast<int>(std::floor(cx + outer - 0.5)));
        if (last < first) continue;
        // Pixels whose centre lies further inside the outline than the reach are left out.
        const double inner = hasInside ? halfWidthAcross(distance, innerHalfWidth, innerHalfHeight, innerRadius) : -1;
        if (inner > 0) {
            const int skipFrom = static_cast<int>(std::floor(cx - inner - 0.5)) + 1;
            const int skipTo = static_cast<int>(std::ceil(cx + inner - 0.5)) - 1;
            if (skipTo >= skipFrom && skipFrom >= first && skipFrom <= last) {
                visit(y, first, skipFrom);
                if (skipTo < last) visit(y, skipTo + 1, last + 1);
                continue;
            }
        }
        visit(y, first, last + 1);
    }
}

// Cairo has no angular gradient. The colour is worked out for each device pixel the current path covers (as
// filled or stroked with the context's settings), at the pixel's centre, and given as a surface source of one
// pixel per device pixel: Cairo's own fill or stroke then lays it down, so clip, operator and edges stay its own.
// A pixel's colour depends only on where it is on the target, so drawing part of a frame gives the pixels drawing
// all of it gives. Near the centre, where a pixel spans many angles, its colour is that of its centre rather than
// the mean over it. None when the path covers nothing of the target.
cairo_pattern_t* conicPixels(cairo_t* cr, const ConicGradient& gradient, ConicColors& colors, bool stroked,
                             const std::optional<OutlineBand>& band) {
    // Where the path reaches, miter spikes and square caps included. The stroke's own extents, not the path's
    // padded by the most a miter join could reach: the glow's smooth outlines are stroked with miter joins. An
    // outline's band holds them.
    double left = 0, top = 0, right = 0, bottom = 0;
    if (band) {
        left = band->left - band->reach;
        top = band->top - band->reach;
        right = band->right + band->reach;
        bottom = band->bottom + band->reach;
        cairo_device_to_user(cr, &left, &top);
        cairo_device_to_user(cr, &right, &bottom);
    } else if (stroked) {
        cairo_stroke_extents(cr, &left, &top, &right, &bottom);
    } else {
        cairo_path_extents(cr, &left, &top, &right, &bottom);
    }
    cairo_matrix_t toUser;
    cairo_get_matrix(cr, &toUser);
    if (cairo_matrix_invert(&toUser) != CAIRO_STATUS_SUCCESS) return nullptr;
    // A user-space box's bounds on the target, in device pixels.
    const auto onTarget = [cr](double minX, double minY, double maxX, double maxY) {
        double xs[4] = {minX, maxX, minX, maxX};
        double ys[4] = {minY, minY, maxY, maxY};
        for (int i = 0; i < 4; ++i) cairo_user_to_device(cr, &xs[i], &ys[i]);
        return std::array<double, 4>{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4),
                                     *std::max_element(xs, xs + 4), *std::max_element(ys, ys + 4)};
    };
    // The box worked out: where the path reaches, with a pixel to spare each side for antialiasing, within the
    // clip and the target.
    double clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
    cairo_clip_extents(cr, &clipLeft, &clipTop, &clipRight, &clipBottom);
    const std::array<double, 4> reached = onTarget(left, top, right, bottom);
    const std::array<double, 4> clip = onTarget(clipLeft, clipTop, clipRight, clipBottom);
    cairo_surface_t* target = cairo_get_target(cr);
    const auto whole = [](double value, double low, double high) {
        return static_cast<int>(std::clamp(value, low, std::max(low, high)));
    };
    const double targetWidth = cairo_image_surface_get_width(target);
    const double targetHeight = cairo_image_surface_get_height(target);
    const int x0 = whole(std::floor(reached[0]) - 1, std::max(0.0, std::floor(clip[0])), targetWidth);
    const int y0 = whole(std::floor(reached[1]) - 1, std::max(0.0, std::floor(clip[1])), targetHeight);
    const int x1 = whole(std::ceil(reached[2]) + 1, 0, std::min(targetWidth, std::ceil(clip[2])));
    const int y1 = whole(std::ceil(reached[3]) + 1, 0, std::min(targetHeight, std::ceil(clip[3])));
    if (x1 <= x0 || y1 <= y0) return nullptr;
    const int width = x1 - x0;
    const int height = y1 - y0;

    // The box's pixels from the target's: the context's transformation followed by a shift to the box's corner.
    cairo_matrix_t toBox;
    cairo_get_matrix(cr, &toBox);
    cairo_matrix_t shift;
    cairo_matrix_init_translate(&shift, -x0, -y0);
    cairo_matrix_multiply(&toBox, &toBox, &shift);

    const std::vector<std::uint32_t>& table = colors.tableFor(gradient.stops);
    // Along an outline only the band's pixels are written, and only they are sampled, through coverage (a pixel under
    // no coverage leaves the target as it is, whatever it holds): the band's pixels go into a buffer the colours
    // keep from one stroke to the next, which nothing needs cleared. Other paths start from a transparent surface.
    cairo_surface_t* pixels = nullptr;
    if (band) {
        const int bandStride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
        const std::size_t size = static_cast<std::size_t>(bandStride / 4) * static_cast<std::size_t>(height);
        if (colors.bandPixels.size() < size) colors.bandPixels.resize(size);
        pixels = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(colors.bandPixels.data()),
                                                     CAIRO_FORMAT_ARGB32, width, height, bandStride);
    } else {
        pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(pixels));
    const int stride = cairo_image_surface_get_stride(pixels) / 4;
    const double cx = f(gradient.center.x);
    const double cy = f(gradient.center.y);
    const double start = f(gradient.startAngleDegrees) * std::numbers::pi / 180;
    // y grows downwards, so the arc tangent's angle runs clockwise on screen.
    const std::array<double, 6> deviceToUser{toUser.xx, toUser.yx, toUser.xy, toUser.yy, toUser.x0, toUser.y0};
    std::vector<int> entries(static_cast<std::size_t>(width));
    const auto paintRun = [&](int y, int from, int to) {
        internal::conicTableRow(deviceToUser, cx, cy, y, from, to - from, start, ConicColors::steps, entries.data());
        std::uint32_t* row = data + (y - y0) * stride + (from - x0);
        for (int i = 0; i < to - from; ++i) row[i] = table[entries[i]];
    };
    if (band) {
        // An outline's stroke covers only a band along it, which is told without drawing it.
        forEachRunInBand(*band, x0, y0, x1, y1, paintRun);
    } else {
        // Which pixels the path covers: the same path, drawn alone with the same settings.
        cairo_surface_t* coverage = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        {
            cairo_t* alone = cairo_create(coverage);
            cairo_set_matrix(alone, &toBox);
            cairo_path_t* path = cairo_copy_path(cr);
            cairo_append_path(alone, path);
            cairo_path_destroy(path);
            cairo_set_line_width(alone, cairo_get_line_width(cr));
            cairo_set_line_cap(alone, cairo_get_line_cap(cr));
            cairo_set_line_join(alone, cairo_get_line_join(cr));
            cairo_set_miter_limit(alone, cairo_get_miter_limit(cr));
            cairo_set_fill_rule(alone, cairo_get_fill_rule(cr));
            if (stroked) {
                cairo_stroke(alone);
            } else {
                cairo_fill(alone);
            }
            cairo_destroy(alone);
            cairo_surface_flush(coverage);
        }
        const unsigned char* covered = cairo_image_surface_get_data(coverage);
        const int coverageStride = cairo_image_surface_get_stride(coverage);
        for (int y = y0; y < y1; ++y) {
            const unsigned char* coveredRow = covered + (y - y0) * coverageStride;
            for (int x = x0; x < x1;) {
                if (coveredRow[x - x0] == 0) {
                    ++x;
                    continue;
                }
                const int from = x;
                while (x < x1 && coveredRow[x - x0] != 0) ++x;
                paintRun(y, from, x);
            }
        }
        cairo_surface_destroy(coverage);
    }
    cairo_surface_mark_dirty(pixels);

    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(pixels);
    cairo_surface_destroy(pixels);
    cairo_pattern_set_matrix(pattern, &toBox);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    return pattern;
}

// Sets the paint as the source for filling (or stroking) the current path with the context's settings.
void setPaint(cairo_t* cr, const Paint& paint, ConicColors& conicColors, bool stroked,
              const std::optional<OutlineBand>& band = std::nullopt) {
    if (const auto* color = std::get_if<Color>(&paint)) {
        cairo_set_source_rgba(cr, unit(color->red), unit(color->green), unit(color->blue), unit(color->alpha));
        return;
    }
    cairo_pattern_t* pattern = nullptr;
    if (const auto* linear = std::get_if<LinearGradient>(&paint)) {
        pattern = cairo_pattern_create_linear(f(linear->start.x), f(linear->start.y), f(linear->end.x),
                                              f(linear->end.y));
        addStops(pattern, linear->stops);
    } else if (const auto* radial = std::get_if<RadialGradient>(&paint)) {
        pattern = cairo_pattern_create_radial(f(radial->center.x), f(radial->center.y),
                                              std::max(f(radial->startRadius), 0.0), f(radial->center.x),
                                              f(radial->center.y), std::max(f(radial->endRadius), 0.0));
        addStops(pattern, radial->stops);
    } else if (const auto* conic = std::get_if<ConicGradient>(&paint)) {
        pattern = conicPixels(cr, *conic, conicColors, stroked, band);
        if (!pattern) {
            // Nothing of the target is reached: whatever the context last held must not be drawn.
            cairo_set_source_rgba(cr, 0, 0, 0, 0);
            return;
        }
    }
    cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
}

// Makes a box of the image's pixels transparent.
void clearBox(Image& image, const PixelBounds& box) {
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::fill_n(image.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.pixelWidth()) +
                        static_cast<std::size_t>(box.x),
                    box.width, 0u);
    }
}

cairo_operator_t cairoOperator(BlendMode mode) {
    switch (mode) {
        case BlendMode::normal: return CAIRO_OPERATOR_OVER;
        case BlendMode::screen: return CAIRO_OPERATOR_SCREEN;
        case BlendMode::plusLighter: return CAIRO_OPERATOR_ADD;
    }
    return CAIRO_OPERATOR_OVER;
}

cairo_line_cap_t cairoCap(LineCap cap) {
    switch (cap) {
        case LineCap::butt: return CAIRO_LINE_CAP_BUTT;
        case LineCap::round: return CAIRO_LINE_CAP_ROUND;
        case LineCap::square: return CAIRO_LINE_CAP_SQUARE;
    }
    return CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t cairoJoin(LineJoin join) {
    switch (join) {
        case LineJoin::miter: return CAIRO_LINE_JOIN_MITER;
        case LineJoin::round: return CAIRO_LINE_JOIN_ROUND;
        case LineJoin::bevel: return CAIRO_LINE_JOIN_BEVEL;
    }
    return CAIRO_LINE_JOIN_MITER;
}

}  // namespace

// What a render cache keeps (DrawingRenderer.h says what for).
struct RenderCache::Store {
    // The coverage of small images drawn as masks, by image and placement, unclipped: drawing one again at the
    // same place only blends its colour through the coverage Cairo computed the first time, cut to the clip then.
    // The clip is not part of the key, so a clip that moves (the waveform's reveal) leaves the dots inside it
    // drawn from what is kept. Few enough that a cache full of the largest coverages stays near two megabytes.
    static constexpr std::size_t maximumEntries = 2048;
    static constexpr int maximumCoveragePixels = 32 * 32;

    struct Key {
        const Image* image;
        std::array<double, 6> matrix;
        int targetWidth;
        int targetHeight;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            std::size_t hash = std::hash<const void*>()(key.image);
            const auto mix = [&hash](std::size_t value) {
                hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
            };
            for (double value : key.matrix) mix(std::hash<double>()(value));
            mix(static_cast<std::size_t>(key.targetWidth) * 31 + static_cast<std::size_t>(key.targetHeight));
            return hash;
        }
    };
    struct Coverage {
        std::shared_ptr<const Image> image;  // held, so its address names no other image while the entry lives
        std::optional<PixelBounds> box;
        std::vector<std::uint8_t> alpha;  // rows of box
    };
    std::unordered_map<Key, Coverage, KeyHash> coverages;
    ConicColors conicColors;  // of the angular gradient drawn last
    std::vector<std::uint32_t> coverageScratch;  // as large as the target, to draw a coverage or a shrinking into

    // Small images drawn untinted at well under their pixels' size (the transcript's braille cells, made at twice
    // the size the panel shows them at), by image and placement: the pixels Cairo's good filter gives them there,
    // unclipped, as drawing them over transparent pixels leaves them. That filter builds its kernel on every call,
    // which costs far more than the few pixels it gives; a cell drawn again at the same place is composited from
    // these instead, through the clip and opacity of the moment.
    static constexpr std::size_t maximumShrunkImages = 256;
    struct Shrunk {
        std::shared_ptr<const Image> image;  // held, so its address names no other image while the entry lives
        std::optional<PixelBounds> box;
        std::vector<std::uint32_t> pixels;  // rows of box
    };
    std::unordered_map<Key, Shrunk, KeyHash> shrunkImages;
    // The same pixels of images the renderer filters at half their size, by image and sampling alone: a device
    // pixel's value depends only on where it samples the image, and a placement whole device pixels away samples
    // the same places from pixels as many away (its samples' first positions differ by whole multiples of the
    // 131072 a device pixel moves them). The box is where the pixels lie for samples starting at the remainders
    // (`x`, `y`, each in 0 to 131071); a placement starting k such steps further has them k device pixels nearer
    // the origin. The cells of a word of braille lie whole pixels apart (their widths are whole points), and the
    // lines' cells at the same height, so a pattern comes again at another cell's place.
    struct SamplingKey {
        const Image* image;
        std::int64_t x;
        std::int64_t y;
        bool bilinear;
        bool operator==(const SamplingKey&) const = default;
    };
    struct SamplingKeyHash {
        std::size_t operator()(const SamplingKey& key) const {
            std::size_t hash = std::hash<const void*>()(key.image);
            hash ^= std::hash<std::int64_t>()(key.x) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
            hash ^= std::hash<std::int64_t>()(key.y * 2 + (key.bilinear ? 1 : 0)) + 0x9e3779b97f4a7c15ULL +
                    (hash << 6) + (hash >> 2);
            return hash;
        }
    };
    std::unordered_map<SamplingKey, Shrunk, SamplingKeyHash> shrunkBySampling;
    // The coverages a frame used, in the order it used them: the next frame draws its dots in the same order, so
    // the entry at the same position is tried before the map (hashing six numbers and walking a bucket per dot).
    // Each is noted with the node's frame and Cairo's transformation it was drawn under, which decide the key: a
    // dot drawn again alike takes the key without working out its placement. One list holds both frames' notes: a
    // dot reads the last frame's note at its position and then writes its own there, so a dot drawn again alike
    // leaves its note as it is. A note without a coverage (a dot too large to keep, or a coverage forgotten) is
    // never taken. A small coverage (a dot's) is copied into its note, box and pixels, so that a dot drawn again
    // alike reads only its note, the notes one after another in drawing order: read from the map's entries and
    // their pixels, scattered over the heap, each dot of a frame cost two cache misses on a busy desktop, where
    // the frame's other work has pushed them out since the last frame, and those misses were most of its cost.
    static constexpr std::size_t maximumNotedCoveragePixels = 48;
    struct UsedCoverage {
        Key key;
        const Coverage* coverage = nullptr;
        Rect frame;
        std::array<double, 6> matrix{};
        bool holdsCoverage = false;  // the coverage's box and pixels are copied below
        std::optional<PixelBounds> box;
        std::array<std::uint8_t, maximumNotedCoveragePixels> alpha{};  // rows of box
    };
    std::vector<UsedCoverage> usedCoverages;
    std::size_t lastFrameCoverageCount = 0;  // the notes the last frame wrote, from the first
    std::size_t coverageCursor = 0;          // the position of this frame's next dot

    void beginFrame() {
        lastFrameCoverageCount = coverageCursor;
        coverageCursor = 0;
    }
    // The position of the frame's next dot.
    std::size_t nextCoveragePosition() { return coverageCursor++; }
    // What the last frame used at this position of its drawing, if it got this far and it can be taken.
    const UsedCoverage* lastFramesCoverageAt(std::size_t position) const {
        if (position >= lastFrameCoverageCount) return nullptr;
        const UsedCoverage& note = usedCoverages[position];
        return note.coverage ? &note : nullptr;
    }
    // Notes the coverage used at this position (copied into the note when small), and answers the note.
    const UsedCoverage& noteCoverage(std::size_t position, const Key& key, const Coverage* coverage, const Rect& frame,
                                     const std::array<double, 6>& matrix) {
        if (position >= usedCoverages.size()) usedCoverages.resize(position + 1);
        UsedCoverage& note = usedCoverages[position];
        note.key = key;
        note.coverage = coverage;
        note.frame = frame;
        note.matrix = matrix;
        note.holdsCoverage = coverage && coverage->alpha.size() <= maximumNotedCoveragePixels;
        if (note.holdsCoverage) {
            note.box = coverage->box;
            std::copy(coverage->alpha.begin(), coverage->alpha.end(), note.alpha.begin());
        }
        return note;
    }
    void forgetCoverages() {
        coverages.clear();
        for (UsedCoverage& note : usedCoverages) note.coverage = nullptr;
    }

    // Laid-out texts, by what they lay out from and the linear part of the transformation they were laid out
    // under (Pango ignores the translation). Every target is an image surface, so its font options never differ.
    // Reusing a layout skips pango_cairo_update_layout, which would mark it changed and lay it out again even when
    // nothing changed.
    static constexpr std::size_t maximumLayouts = 8;
    struct Layout {
        TextNode node;
        std::array<double, 4> linear;
        PangoLayout* layout;
    };
    std::vector<Layout> layouts;

    // The coverage the root's rounded clip (the panel's outline) gives the rows of a region drawn again that it
    // cuts, by the clip, its transformation, the rows and the target's size: the waveform's region is drawn again
    // every frame with the same rows along the panel's bottom edge. Each row's coverage is noted with the span
    // outside which it is 0 and a span within that of pixels the clip covers wholly. One entry per end of a region.
    static constexpr std::size_t maximumClipRows = 2;
    struct ClipRows {
        Shape clip;
        std::array<double, 6> matrix{};
        PixelBounds rows;
        int targetWidth = 0;
        int targetHeight = 0;
        std::vector<std::uint8_t> alpha;  // rows of `rows`
        std::vector<internal::ColumnSpan> covered;  // per row, in the target's columns
        std::vector<internal::ColumnSpan> whole;    // per row, in the target's columns, within `covered`
    };
    std::vector<ClipRows> clipRows;

    // The layer of the frame's root group with all its children but the last drawn (the panel's surface and
    // contents under its live waveform), kept once those children came twice in a row, and used while they stay
    // the same under the same transformation into a target of the same size; children that change only within a
    // box (a transcript's changed lines) are drawn again in it there.
    struct KeptLayer {
        std::array<double, 6> matrix{};
        int width = 0;
        int height = 0;
        std::vector<Node> candidate;  // the previous frame's leading children
        std::vector<Node> keptChildren;
        std::optional<Image> pixels;
    };
    std::optional<KeptLayer> keptLayer;

    // Blurred layers of groups drawn again and again alike (a glow along an outline of one size): by the group's
    // children, blur radius and transformation and the target's size, the blurred pixels within the box outside
    // which the layer is transparent. A frame that finds its group here copies the pixels instead of drawing and
    // blurring them again. A few, each no larger than its box. A layer blurred for a canvas that shows only a box of
    // it (a glow clipped to its outline) is blurred and kept only within that box, `shownWithin`, and serves only
    // canvases that show no more of it.
    static constexpr std::size_t maximumBlurredLayers = 12;
    struct BlurredLayer {
        std::vector<Node> children;
        double blurRadius = 0;
        std::array<double, 6> matrix{};
        int width = 0;
        int height = 0;
        std::optional<PixelBounds> shownWithin;
        std::optional<PixelBounds> box;
        // Rows of box, shared with a frame that is still compositing them while another entry takes this one's place.
        std::shared_ptr<const std::uint32_t[]> pixels;
        std::uint64_t lastUse = 0;
    };
    std::vector<BlurredLayer> blurredLayers;
    std::uint64_t blurredLayerUses = 0;

    // The last layer drawn for a group that paints an angular gradient, before its blur: a glow blurs one outline
    // at two radii, and its outline changes with the panel's size, so the second blur of a frame reads the layer
    // the first drew (which a blur only reads) instead of drawing the costly gradient again. A layer the cache lent,
    // transparent outside `box`, which goes back when another takes its place.
    struct UnblurredLayer {
        std::vector<Node> children;
        std::array<double, 6> matrix{};
        int width = 0;
        int height = 0;
        std::optional<PixelBounds> box;
        Image layer{0, 0, 1};
    };
    std::optional<UnblurredLayer> unblurredLayer;

    BlurredLayer* blurredLayerFor(const GroupNode& group, const std::array<double, 6>& matrix, int width, int height,
                                  const std::optional<PixelBounds>& shown) {
        const auto serves = [&shown](const BlurredLayer& entry) {
            if (!entry.shownWithin) return true;
            if (!shown) return false;
            const PixelBounds& kept = *entry.shownWithin;
            return shown->x >= kept.x && shown->y >= kept.y && shown->x + shown->width <= kept.x + kept.width &&
                   shown->y + shown->height <= kept.y + kept.height;
        };
        for (BlurredLayer& entry : blurredLayers) {
            if (entry.width == width && entry.height == height && entry.matrix == matrix &&
                entry.blurRadius == group.blurRadius && serves(entry) && entry.children == group.children) {
                entry.lastUse = ++blurredLayerUses;
                return &entry;
            }
        }
        return nullptr;
    }

    void keepBlurredLayer(BlurredLayer entry) {
        entry.lastUse = ++blurredLayerUses;
        if (blurredLayers.size() >= maximumBlurredLayers) {
            const auto oldest = std::min_element(blurredLayers.begin(), blurredLayers.end(),
                                                 [](const BlurredLayer& a, const BlurredLayer& b) {
                                                     return a.lastUse < b.lastUse;
                                                 });
            *oldest = std::move(entry);
            return;
        }
        blurredLayers.push_back(std::move(entry));
    }

    // Transparent layers as large as the target, lent to a blurred group drawn afresh and handed back transparent
    // again (only its box can hold pixels then), so such a group does not clear a whole layer first; lent too to
    // the other groups' layers and masks (cleared where they were drawn), which spares making a new image for each
    // every frame. A few, since a group may hold another: as many as the loading glow's frames hold at once while
    // the panel changes size (the root's layer, the sweep's and its mask's, with a blur's inside them), so none of
    // those frames makes a new one.
    static constexpr std::size_t maximumSpareLayers = 6;
    std::vector<Image> spareLayers;

    // Pixels a frame sets aside and puts back, and rows it composites through a mask, in buffers kept from frame
    // to frame (each written before it is read): the ring around the frame's region drawn again, the ring around
    // the kept root layer's lines drawn again, the kept layer's pixels under its last child, and a masked row with
    // its mask's alphas.
    std::vector<std::uint32_t> regionRing;
    std::vector<std::uint32_t> keptLayerRing;
    std::vector<std::uint32_t> underLastChild;
    std::vector<std::uint32_t> maskedRow;
    std::vector<std::uint8_t> maskAlphas;

    Image transparentLayer(int width, int height) {
        for (auto spare = spareLayers.begin(); spare != spareLayers.end(); ++spare) {
            if (spare->pixelWidth() == width && spare->pixelHeight() == height) {
                Image layer = std::move(*spare);
                spareLayers.erase(spare);
                return layer;
            }
        }
        return Image(width, height, 1);
    }

    // Takes back a layer that is transparent outside `box`.
    void giveBackLayer(Image layer, const std::optional<PixelBounds>& box) {
        if (box) clearBox(layer, *box);
        if (spareLayers.size() >= maximumSpareLayers) spareLayers.erase(spareLayers.begin());
        spareLayers.push_back(std::move(layer));
    }

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { clear(); }

    void clear() {
        trimForIdle();
        coverages.clear();
        conicColors = {};
        clipRows.clear();
        for (const Layout& entry : layouts) g_object_unref(entry.layout);
        layouts.clear();
    }

    // All but the coverages, layouts, clip rows and the angular gradient's colours.
    void trimForIdle() {
        usedCoverages = {};
        lastFrameCoverageCount = 0;
        coverageCursor = 0;
        shrunkImages.clear();
        shrunkBySampling.clear();
        coverageScratch = {};
        conicColors.bandPixels = {};
        keptLayer.reset();
        blurredLayers.clear();
        unblurredLayer.reset();
        spareLayers.clear();
        regionRing = {};
        keptLayerRing = {};
        underLastChild = {};
        maskedRow = {};
        maskAlphas = {};
    }

    // A new reference to the node's layout for drawing in `cr`.
    PangoLayout* layoutFor(cairo_t* cr, const TextNode& node) {
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        const internal::LinearTransform linear{matrix.xx, matrix.yx, matrix.xy, matrix.yy};
        for (const Layout& entry : layouts) {
            if (entry.linear == linear && laysOutAlike(entry.node, node)) {
                return static_cast<PangoLayout*>(g_object_ref(entry.layout));
            }
        }
        // Usually laid out already, when the frame was built (measured) or its changes were told.
        PangoLayout* layout = internal::keptNodeLayout(node, linear);
        if (layouts.size() >= maximumLayouts) {
            for (const Layout& entry : layouts) g_object_unref(entry.layout);
            layouts.clear();
        }
        layouts.push_back({node, linear, static_cast<PangoLayout*>(g_object_ref(layout))});
        return layout;
    }
};

RenderCache::RenderCache() : store_(std::make_unique<Store>()) {}
RenderCache::~RenderCache() = default;
void RenderCache::clear() { store_->clear(); }
void RenderCache::trimForIdle() { store_->trimForIdle(); }
std::size_t RenderCache::entryCount() const {
    const bool keepsLayer = store_->keptLayer && store_->keptLayer->pixels;
    return store_->coverages.size() + store_->shrunkImages.size() + store_->shrunkBySampling.size() +
           store_->layouts.size() +
           store_->blurredLayers.size() + (keepsLayer ? 1 : 0);
}

namespace {

// Where nodes are drawn: the Cairo context, what is kept between frames (none: nothing is), and the current clip
// when it is one rectangle of whole device pixels, which the renderer's own compositing can honour exactly. When
// the clip is one rectangle whose sides fall between pixels, `inside` holds the whole pixels it wholly covers:
// what lies within them is drawn as without the clip. Where `clip` is set, `inside` is the same. Where `inside` is
// set, `touched` holds the whole pixels the clip reaches at all: nothing is drawn outside them. `visible`, when
// set, is the box of device pixels (whole, of the target and of every layer drawn for it, which share its size)
// outside which nothing drawn here will be seen: a region drawn again, which layers then draw alone. `shown`, when
// set, is such a box too, known from a shaped clip the layer drawn here will be composited through: kept pixels
// (blurred layers) are composited only within it, which changes no pixel inside it; shapes are not drawn within it
// alone, since Cairo rasterises a shape a little differently along a clip rectangle's sides.
struct Canvas {
    cairo_t* cr = nullptr;
    RenderCache::Store* cache = nullptr;
    std::optional<PixelBounds> clip;
    std::optional<PixelBounds> inside = clip;
    std::optional<PixelBounds> touched = clip;
    std::optional<PixelBounds> visible;
    std::optional<PixelBounds> shown;
};

void drawNode(Canvas& canvas, const Node& node);

void drawFill(cairo_t* cr, const FillNode& fill, ConicColors& conicColors) {
    cairo_save(cr);
    cairo_set_operator(cr, cairoOperator(fill.blend));
    addShapePath(cr, fill.shape);
    setPaint(cr, fill.paint, conicColors, false);
    cairo_fill(cr);
    cairo_restore(cr);
}

// The band a stroke along the whole outline of a rectangle, rounded rectangle or capsule reaches (see OutlineBand),
// as addShapePath lays the outline out, under a transformation that neither rotates nor stretches one way more than
// the other; none for other strokes.
std::optional<OutlineBand> outlineBand(cairo_t* cr, const StrokeNode& stroke) {
    const Shape& shape = stroke.shape;
    if (shape.kind != ShapeKind::rectangle && shape.kind != ShapeKind::roundedRectangle &&
        shape.kind != ShapeKind::capsule) {
        return std::nullopt;
    }
    if (!(unit(stroke.trimFrom) <= 0 && unit(stroke.trimTo) >= 1)) return std::nullopt;
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    const double scale = std::abs(matrix.xx);
    if (matrix.xy != 0 || matrix.yx != 0 || !(scale > 0) || std::abs(matrix.yy) != scale) return std::nullopt;
    const Rect r = drawnRect(shape);
    const double radius = drawnCornerRadius(shape, r);
    double xs[2] = {r.minX(), r.maxX()};
    double ys[2] = {r.minY(), r.maxY()};
    for (int i = 0; i < 2; ++i) cairo_user_to_device(cr, &xs[i], &ys[i]);
    OutlineBand band;
    band.left = std::min(xs[0], xs[1]);
    band.right = std::max(xs[0], xs[1]);
    band.top = std::min(ys[0], ys[1]);
    band.bottom = std::max(ys[0], ys[1]);
    band.radius = radius * scale;
    // Half the line width, half a pixel's diagonal (0.71) and a pixel more.
    band.reach = f(stroke.lineWidth) / 2 * scale + 1.75;
    if (!(std::isfinite(band.left) && std::isfinite(band.right) && std::isfinite(band.top) &&
          std::isfinite(band.bottom) && std::isfinite(band.reach))) {
        return std::nullopt;
    }
    return band;
}

void drawStroke(cairo_t* cr, const StrokeNode& stroke, ConicColors& conicColors) {
    if (!(f(stroke.lineWidth) > 0)) {
        return;
    }
    cairo_save(cr);
    cairo_set_operator(cr, cairoOperator(stroke.blend));
    addShapePath(cr, stroke.shape);
    trimCurrentPath(cr, stroke.trimFrom, stroke.trimTo);
    cairo_set_line_width(cr, f(stroke.lineWidth));
    cairo_set_line_cap(cr, cairoCap(stroke.cap));
    cairo_set_line_join(cr, cairoJoin(stroke.join));
    cairo_set_miter_limit(cr, std::max(f(stroke.miterLimit), 1.0));
    const std::optional<OutlineBand> band =
        std::holds_alternative<ConicGradient>(stroke.paint) ? outlineBand(cr, stroke) : std::nullopt;
    setPaint(cr, stroke.paint, conicColors, true, band);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// A tinted image that a run has found too large to keep its coverage is drawn without trying again.
void drawImage(Canvas& canvas, const ImageNode& node, bool throughKeptCoverage = true);

void drawText(Canvas& canvas, const TextNode& text) {
    if (text.text.empty()) {
        return;
    }
    cairo_t* cr = canvas.cr;
    PangoLayout* layout = canvas.cache ? canvas.cache->layoutFor(cr, text) : internal::makeNodeLayout(cr, text);
    cairo_save(cr);
    cairo_move_to(cr, f(text.frame.x), f(text.frame.y));
    const Color& color = text.style.color;
    cairo_set_source_rgba(cr, unit(color.red), unit(color.green), unit(color.blue), unit(color.alpha));
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    const std::vector<std::optional<Point>> origins = internal::attachmentOrigins(layout, text.attachments);
    for (std::size_t i = 0; i < text.attachments.size(); ++i) {
        const TextAttachment& attachment = text.attachments[i];
        if (const std::optional<Point>& origin = origins[i]) {
            drawImage(canvas, ImageNode{attachment.image,
                                    {f(text.frame.x) + origin->x, f(text.frame.y) + origin->y,
                                     attachment.size.width, attachment.size.height},
                                    1});
        }
    }
    g_object_unref(layout);
}

// The current clip's extents in device pixels: left, top, right, bottom.
std::array<double, 4> deviceClipExtents(cairo_t* cr) {
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    cairo_identity_matrix(cr);
    std::array<double, 4> extents{};
    cairo_clip_extents(cr, &extents[0], &extents[1], &extents[2], &extents[3]);
    cairo_set_matrix(cr, &matrix);
    return extents;
}

// The device pixels (whole, within the target and the current clip) an image drawn into `frame` can reach,
// bilinear spill included; none when it reaches none.
std::optional<PixelBounds> reachedDevicePixels(cairo_t* cr, const Rect& frame, double spill) {
    double x[4] = {frame.minX(), frame.maxX(), frame.minX(), frame.maxX()};
    double y[4] = {frame.minY(), frame.minY(), frame.maxY(), frame.maxY()};
    double left = 0, top = 0, right = 0, bottom = 0;
    for (int i = 0; i < 4; ++i) {
        cairo_user_to_device(cr, &x[i], &y[i]);
        if (i == 0 || x[i] < left) left = x[i];
        if (i == 0 || x[i] > right) right = x[i];
        if (i == 0 || y[i] < top) top = y[i];
        if (i == 0 || y[i] > bottom) bottom = y[i];
    }
    const auto [clipLeft, clipTop, clipRight, clipBottom] = deviceClipExtents(cr);
    cairo_surface_t* target = cairo_get_target(cr);
    const double l = std::max({std::floor(left - spill), std::floor(clipLeft), 0.0});
    const double t = std::max({std::floor(top - spill), std::floor(clipTop), 0.0});
    const double r = std::min({std::ceil(right + spill), std::ceil(clipRight),
                               static_cast<double>(cairo_image_surface_get_width(target))});
    const double b = std::min({std::ceil(bottom + spill), std::ceil(clipBottom),
                               static_cast<double>(cairo_image_surface_get_height(target))});
    if (!(r > l && b > t)) return std::nullopt;
    return PixelBounds{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t)};
}

// Image pixels to device pixels for an image drawn into `frame`, composed by the same Cairo calls (and so the same
// rounding) as drawing it does.
cairo_matrix_t imageToDevice(cairo_matrix_t matrix, const Rect& frame, const Image& source) {
    cairo_matrix_translate(&matrix, f(frame.x), f(frame.y));
    cairo_matrix_scale(&matrix, f(frame.width) / source.pixelWidth(), f(frame.height) / source.pixelHeight());
    return matrix;
}

// Whether an image drawn into `frame` under the transformation is shrunk a lot: Cairo's good filter builds a
// convolution kernel on every call, which only pays off then. `deviceWidth` and `deviceHeight` are the frame's
// size in device pixels.
bool imageShrinksALot(const cairo_matrix_t& matrix, const Rect& frame, const Image& source, double& deviceWidth,
                      double& deviceHeight) {
    deviceWidth = f(frame.width);
    deviceHeight = f(frame.height);
    cairo_matrix_transform_distance(&matrix, &deviceWidth, &deviceHeight);
    return std::abs(deviceWidth) < 0.75 * source.pixelWidth() || std::abs(deviceHeight) < 0.75 * source.pixelHeight();
}

bool isWholePixel(double value) {
    return std::floor(value) == value && std::abs(value) < (1 << 24);
}

// Whether Cairo hands pixman this image's sampling unrounded: both ways between image and device pixels, scale and
// translation are whole multiples of pixman's 1/65536 (a layer at half or a quarter of the target's resolution,
// placed on such a grid). Otherwise the sampling positions pixman steps through are rounded from where the drawn
// box starts, so drawing only part of the image could shift samples by a 65536th and change a pixel's last bit.
bool samplesWithoutRounding(const cairo_matrix_t& device) {
    const auto onGrid = [](double value) {
        const double fixed = std::ldexp(value, 16);
        return std::floor(fixed) == fixed && std::abs(fixed) < 2147483648.0;
    };
    return device.xy == 0 && device.yx == 0 && device.xx != 0 && device.yy != 0 && onGrid(device.xx) &&
           onGrid(device.yy) && onGrid(device.x0) && onGrid(device.y0) && onGrid(1 / device.xx) &&
           onGrid(1 / device.yy) && onGrid(-device.x0 / device.xx) && onGrid(-device.y0 / device.yy);
}

std::optional<PixelBounds> intersection(const PixelBounds& a, const PixelBounds& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelBounds{left, top, right - left, bottom - top};
}

// The renderer writes pixels of Cairo's current target itself; Cairo is told before and after.
struct TargetPixels {
    cairo_surface_t* surface;
    std::uint32_t* data;
    int stride;  // in pixels

    explicit TargetPixels(cairo_t* cr) : surface(cairo_get_group_target(cr)) {
        cairo_surface_flush(surface);
        data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
        stride = cairo_image_surface_get_stride(surface) / 4;
    }
    void changed(const PixelBounds& box) const {
        cairo_surface_mark_dirty_rectangle(surface, box.x, box.y, box.width, box.height);
    }
};

using internal::opacityMask;

void paintImageWithCairo(cairo_t* cr, const ImageNode& node, Image& source, bool shrinksALot) {
    CairoSurface surface(source);
    cairo_save(cr);
    cairo_translate(cr, f(node.frame.x), f(node.frame.y));
    cairo_scale(cr, f(node.frame.width) / source.pixelWidth(), f(node.frame.height) / source.pixelHeight());
    cairo_set_operator(cr, cairoOperator(node.blend));
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface.surface);
    cairo_pattern_set_filter(pattern, shrinksALot ? CAIRO_FILTER_GOOD : CAIRO_FILTER_BILINEAR);
    if (node.tint) {
        const Color& tint = *node.tint;
        cairo_set_source_rgba(cr, unit(tint.red), unit(tint.green), unit(tint.blue),
                              unit(tint.alpha) * unit(node.opacity));
        cairo_mask(cr, pattern);
    } else {
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, unit(node.opacity));
    }
    cairo_pattern_destroy(pattern);
    cairo_restore(cr);
}

// The device pixels of the target (`width` x `height`) a small image drawn under `device` can reach, with room
// for the filter's spill; none when it reaches none. False when the image is too large to keep what it draws (64
// device pixels or more a side).
bool smallImageReach(const cairo_matrix_t& device, const Image& source, int width, int height,
                     std::optional<PixelBounds>& reached) {
    double left = 0, top = 0, right = 0, bottom = 0;
    const double w = source.pixelWidth();
    const double h = source.pixelHeight();
    const double corners[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    for (int i = 0; i < 4; ++i) {
        double x = corners[i][0];
        double y = corners[i][1];
        cairo_matrix_transform_point(&device, &x, &y);
        left = i == 0 ? x : std::min(left, x);
        right = i == 0 ? x : std::max(right, x);
        top = i == 0 ? y : std::min(top, y);
        bottom = i == 0 ? y : std::max(bottom, y);
    }
    constexpr double spill = 2;
    if (!(right - left < 64 && bottom - top < 64)) return false;
    const PixelBounds reach{static_cast<int>(std::floor(left - spill)), static_cast<int>(std::floor(top - spill)),
                            static_cast<int>(std::ceil(right + spill) - std::floor(left - spill)),
                            static_cast<int>(std::ceil(bottom + spill) - std::floor(top - spill))};
    reached = intersection(reach, PixelBounds{0, 0, width, height});
    return true;
}

// The cache's scratch, as large as the target (`width` x `height`): pixels hold what was last put there.
std::vector<std::uint32_t>& targetSizedScratch(RenderCache::Store& cache, int width, int height) {
    std::vector<std::uint32_t>& scratch = cache.coverageScratch;
    scratch.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    return scratch;
}

// The same, made transparent within `box`.
std::vector<std::uint32_t>& scratchClearedWithin(RenderCache::Store& cache, const PixelBounds& box, int width,
                                                 int height) {
    std::vector<std::uint32_t>& scratch = targetSizedScratch(cache, width, height);
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::fill_n(scratch.begin() + static_cast<std::ptrdiff_t>(y) * width + box.x, box.width, 0u);
    }
    return scratch;
}

// Draws the image node alone, unclipped, under the canvas's transformation into the cache's scratch (as large as
// the target), made transparent within `box` first, and answers the box of the pixels it drew there that are not
// transparent (all four bytes zero). Over transparent pixels, drawing leaves exactly what Cairo's filter gives.
std::optional<PixelBounds> drawIntoScratch(const Canvas& canvas, const ImageNode& node, Image& source,
                                           bool shrinksALot, const PixelBounds& box, int width, int height) {
    std::vector<std::uint32_t>& scratch = scratchClearedWithin(*canvas.cache, box, width, height);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(scratch.data()),
                                                                   CAIRO_FORMAT_ARGB32, width, height, width * 4);
    {
        CairoContext context(surface);
        cairo_matrix_t matrix;
        cairo_get_matrix(canvas.cr, &matrix);
        cairo_set_matrix(context.context, &matrix);
        paintImageWithCairo(context.context, node, source, shrinksALot);
    }
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return internal::opaqueBounds(scratch.data(), width, box);
}

// What an image's kept drawing at a placement is found by: the image, its transformation to device pixels and the
// size of the target it is drawn into.
RenderCache::Store::Key placementKey(cairo_t* cr, const ImageNode& node, const cairo_matrix_t& device) {
    cairo_surface_t* target = cairo_get_group_target(cr);
    return {node.image.get(),
            {device.xx, device.yx, device.xy, device.yy, device.x0, device.y0},
            cairo_image_surface_get_width(target),
            cairo_image_surface_get_height(target)};
}

// Tinted images (and mask runs' placements) drawn one after another through the coverage Cairo gives each at its
// placement, computed once (by drawing the image in opaque white into an empty copy of the target under the same
// transformation): a group's run of them (the waveform's dots, hundreds a frame) reads Cairo's transformation and
// the target once, flushes the target before the first blend and marks it changed once, over the box of all the
// run blended, when the run ends. Nothing else may draw into the target while a run is open.
// Whether tinted masks blended normally over the canvas are drawn through the coverage kept for their placement,
// the way the renderer blends a tint through a coverage itself.
bool keepsCoverages(const Canvas& canvas) { return canvas.cache && canvas.inside; }

// Whether a tinted image is drawn through the coverage kept for its placement.
bool drawsThroughKeptCoverage(const Canvas& canvas, const ImageNode& node) {
    return node.tint && node.blend == BlendMode::normal && keepsCoverages(canvas);
}

class KeptCoverageRun {
public:
    explicit KeptCoverageRun(Canvas& canvas) : canvas_(canvas), target_(cairo_get_group_target(canvas.cr)) {
        cairo_get_matrix(canvas.cr, &matrix_);
        matrixValues_ = {matrix_.xx, matrix_.yx, matrix_.xy, matrix_.yy, matrix_.x0, matrix_.y0};
        width_ = cairo_image_surface_get_width(target_);
        height_ = cairo_image_surface_get_height(target_);
    }
    ~KeptCoverageRun() { end(); }
    KeptCoverageRun(const KeptCoverageRun&) = delete;
    KeptCoverageRun& operator=(const KeptCoverageRun&) = delete;

    // Draws a mask that is not empty, scaled into `frame`, in the tint faded by `opacity` (a tinted image that
    // `drawsThroughKeptCoverage` lets through, or a mask run's placement); false when the mask is too large to keep,
    // and Cairo should draw it once the run has ended.
    bool draw(const std::shared_ptr<const Image>& mask, const Rect& frame, const Color& tint, double opacity);

    void end() {
        if (changedRight_ > changedLeft_) {
            cairo_surface_mark_dirty_rectangle(target_, changedLeft_, changedTop_, changedRight_ - changedLeft_,
                                               changedBottom_ - changedTop_);
        }
        changedLeft_ = changedTop_ = std::numeric_limits<int>::max();
        changedRight_ = changedBottom_ = std::numeric_limits<int>::min();
        pixels_ = nullptr;
    }

private:
    // The coverage kept for the placement, computed when there is none; none when the image is too large to keep.
    const RenderCache::Store::Coverage* keptCoverage(const std::shared_ptr<const Image>& mask, const Rect& frame,
                                                     const cairo_matrix_t& device, const RenderCache::Store::Key& key);

    Canvas& canvas_;
    cairo_surface_t* target_;
    cairo_matrix_t matrix_;
    std::array<double, 6> matrixValues_;
    int width_ = 0;
    int height_ = 0;
    std::uint32_t* pixels_ = nullptr;  // once flushed
    int stride_ = 0;  // in pixels
    // The box of all the run blended, by its sides: none while the right is not past the left.
    int changedLeft_ = std::numeric_limits<int>::max();
    int changedTop_ = std::numeric_limits<int>::max();
    int changedRight_ = std::numeric_limits<int>::min();
    int changedBottom_ = std::numeric_limits<int>::min();
};

const RenderCache::Store::Coverage* KeptCoverageRun::keptCoverage(const std::shared_ptr<const Image>& mask,
                                                                  const Rect& frame, const cairo_matrix_t& device,
                                                                  const RenderCache::Store::Key& key) {
    RenderCache::Store& cache = *canvas_.cache;
    if (const auto found = cache.coverages.find(key); found != cache.coverages.end()) return &found->second;
    // The source image is only read.
    Image& source = const_cast<Image&>(*mask);
    RenderCache::Store::Coverage coverage;
    coverage.image = mask;
    if (!smallImageReach(device, source, width_, height_, coverage.box)) return nullptr;
    if (coverage.box) {
        const PixelBounds& box = *coverage.box;
        if (box.width * box.height > RenderCache::Store::maximumCoveragePixels) return nullptr;
        const ImageNode white{mask, frame, 1, BlendMode::normal, Color::white()};
        double deviceWidth = 0, deviceHeight = 0;
        const bool shrinks = imageShrinksALot(matrix_, frame, source, deviceWidth, deviceHeight);
        // Kept only over the pixels it covers at all: through no coverage the target stays as it is, and a dot
        // near a clip's side whose filter's reach, but not its coverage, crosses it is still drawn here.
        // Premultiplied white: a pixel is covered when it is not zero.
        coverage.box = drawIntoScratch(canvas_, white, source, shrinks, box, width_, height_);
    }
    if (coverage.box) {
        const PixelBounds& box = *coverage.box;
        const std::vector<std::uint32_t>& scratch = cache.coverageScratch;
        coverage.alpha.reserve(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height));
        for (int y = box.y; y < box.y + box.height; ++y) {
            for (int x = box.x; x < box.x + box.width; ++x) {
                coverage.alpha.push_back(
                    static_cast<std::uint8_t>(scratch[static_cast<std::size_t>(y) * width_ + x] >> 24));
            }
        }
    }
    if (cache.coverages.size() >= RenderCache::Store::maximumEntries) cache.forgetCoverages();
    return &cache.coverages.emplace(key, std::move(coverage)).first->second;
}

bool KeptCoverageRun::draw(const std::shared_ptr<const Image>& mask, const Rect& frame, const Color& tint,
                            double opacity) {
    if (frame.isEmpty()) return true;
    RenderCache::Store& cache = *canvas_.cache;
    const std::size_t position = cache.nextCoveragePosition();
    const RenderCache::Store::UsedCoverage* last = cache.lastFramesCoverageAt(position);
    // The same image in the same frame under the same transformation into a target of the same size is placed
    // alike, by the same calls on the same numbers.
    const bool placedAlike = last && last->key.image == mask.get() && last->frame == frame &&
                             last->matrix == matrixValues_ && last->key.targetWidth == width_ &&
                             last->key.targetHeight == height_;
    // The coverage's box and pixels, from the note when it holds them.
    const RenderCache::Store::UsedCoverage* note = nullptr;
    const RenderCache::Store::Coverage* kept = nullptr;
    if (placedAlike) {
        note = last;
        kept = last->coverage;
    } else {
        const cairo_matrix_t device = imageToDevice(matrix_, frame, *mask);
        const RenderCache::Store::Key key{
            mask.get(), {device.xx, device.yx, device.xy, device.yy, device.x0, device.y0}, width_, height_};
        if (last && last->key == key) kept = last->coverage;
        if (!kept) kept = keptCoverage(mask, frame, device, key);
        note = &cache.noteCoverage(position, key, kept, frame, matrixValues_);
        if (!kept) return false;
    }
    const std::optional<PixelBounds>& coverageBox = note->holdsCoverage ? note->box : kept->box;
    if (!coverageBox) return true;
    // Inside a clip of whole pixels, the clipped coverage is the kept one cut to the clip; under a clip whose
    // sides fall between pixels, only an image wholly inside it is drawn as without the clip, and one wholly
    // outside the pixels it touches draws nothing.
    std::optional<PixelBounds> box = coverageBox;
    if (canvas_.clip) {
        box = intersection(*coverageBox, *canvas_.clip);
        if (!box) return true;
    } else if (intersection(*coverageBox, *canvas_.inside) != coverageBox) {
        return canvas_.touched && !intersection(*coverageBox, *canvas_.touched);
    }
    const std::uint32_t color = internal::cairoSolidPixel(unit(tint.red), unit(tint.green), unit(tint.blue),
                                                          unit(tint.alpha) * unit(opacity));
    // A colour whose premultiplied pixel is all zero (a waveform dot faded to nothing) changes no pixel through
    // any coverage: each channel becomes multiply(d, 255) + 0, which is d.
    if (color == 0) return true;
    if (!pixels_) {
        cairo_surface_flush(target_);
        pixels_ = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(target_));
        stride_ = cairo_image_surface_get_stride(target_) / 4;
    }
    const std::uint8_t* alpha = (note->holdsCoverage ? note->alpha.data() : kept->alpha.data()) +
                                static_cast<std::ptrdiff_t>(box->y - coverageBox->y) * coverageBox->width +
                                (box->x - coverageBox->x);
    internal::overThroughMask(pixels_, stride_, *box, color, alpha, coverageBox->width);
    changedLeft_ = std::min(changedLeft_, box->x);
    changedTop_ = std::min(changedTop_, box->y);
    changedRight_ = std::max(changedRight_, box->x + box->width);
    changedBottom_ = std::max(changedBottom_, box->y + box->height);
    return true;
}

// How pixman samples an image Cairo's good filter draws at exactly half its size (a braille cell at 1x) over
// `reach`, for the renderer to filter it itself (Internal/HalfSizeFilter.h); none when that is not a placement it
// covers, and Cairo should draw the image: another scale, or a reach the target's sides cut (where Cairo's sampled
// area, cut with them, could leave out a faint tap).
std::optional<internal::HalfSizeSampling> halfSizeSamplingOver(const cairo_matrix_t& ctm, const ImageNode& node,
                                                               const Image& source, const PixelBounds& reach,
                                                               int width, int height) {
    if (reach.x <= 0 || reach.y <= 0 || reach.x + reach.width >= width || reach.y + reach.height >= height) {
        return std::nullopt;
    }
    return internal::halfSizeSampling({ctm.xx, ctm.yx, ctm.xy, ctm.yy, ctm.x0, ctm.y0}, f(node.frame.x),
                                      f(node.frame.y), f(node.frame.width) / source.pixelWidth(),
                                      f(node.frame.height) / source.pixelHeight(), reach);
}

// The image filtered as `sampling` says into the cache's scratch (as large as the target) within `reach`, as
// `drawIntoScratch` draws it there: the box of the pixels that are not transparent.
std::optional<PixelBounds> filterIntoScratch(const Canvas& canvas, const Image& source,
                                             const internal::HalfSizeSampling& sampling, const PixelBounds& reach,
                                             int width, int height) {
    std::vector<std::uint32_t>& scratch = targetSizedScratch(*canvas.cache, width, height);
    internal::filterAtHalfSize(source.data(), source.pixelWidth(), source.pixelHeight(), sampling, reach,
                               scratch.data(), width);
    return internal::opaqueBounds(scratch.data(), width, reach);
}

// The sampling's key among the pixels kept by sampling, and how many device pixels (x, y) the placement lies
// before the one the kept box is for.
std::pair<RenderCache::Store::SamplingKey, std::array<std::int64_t, 2>> samplingKey(
    const ImageNode& node, const internal::HalfSizeSampling& sampling) {
    constexpr std::int64_t step = 131072;  // a device pixel, in the samples' 16.16 image pixels
    const auto split = [](std::int64_t first) {
        const std::int64_t remainder = ((first % step) + step) % step;
        return std::array<std::int64_t, 2>{remainder, (first - remainder) / step};
    };
    const auto [x, shiftX] = split(sampling.firstX);
    const auto [y, shiftY] = split(sampling.firstY);
    return {{node.image.get(), x, y, sampling.bilinear}, {shiftX, shiftY}};
}

// Fills `shrunk` (whose box holds the reach of its placement) from the pixels kept for the same image and
// sampling at another placement, when some are and they lie within the reach; false otherwise.
bool placeFilteredPixels(const RenderCache::Store& cache, const ImageNode& node,
                         const internal::HalfSizeSampling& sampling, RenderCache::Store::Shrunk& shrunk) {
    const auto [key, shift] = samplingKey(node, sampling);
    const auto found = cache.shrunkBySampling.find(key);
    if (found == cache.shrunkBySampling.end()) return false;
    const std::optional<PixelBounds>& keptBox = found->second.box;
    if (!keptBox) {
        shrunk.box = std::nullopt;
        return true;
    }
    const PixelBounds box{keptBox->x - static_cast<int>(shift[0]), keptBox->y - static_cast<int>(shift[1]),
                          keptBox->width, keptBox->height};
    const PixelBounds& reach = *shrunk.box;
    if (box.x < reach.x || box.y < reach.y || box.x + box.width > reach.x + reach.width ||
        box.y + box.height > reach.y + reach.height) {
        return false;
    }
    shrunk.box = box;
    shrunk.pixels = found->second.pixels;
    return true;
}

// Keeps by sampling the pixels just filtered for a placement (`shrunk`).
void keepFilteredPixels(RenderCache::Store& cache, const ImageNode& node, const internal::HalfSizeSampling& sampling,
                        const RenderCache::Store::Shrunk& shrunk) {
    const auto [key, shift] = samplingKey(node, sampling);
    RenderCache::Store::Shrunk kept = shrunk;
    if (kept.box) {
        kept.box->x += static_cast<int>(shift[0]);
        kept.box->y += static_cast<int>(shift[1]);
    }
    if (cache.shrunkBySampling.size() >= RenderCache::Store::maximumShrunkImages) cache.shrunkBySampling.clear();
    cache.shrunkBySampling.insert_or_assign(key, std::move(kept));
}

bool compositeShrunk(Canvas& canvas, const ImageNode& node, const RenderCache::Store::Shrunk& shrunk);

// Draws an untinted image shrunk a lot with the normal blend from the pixels Cairo's filter gives it at this
// placement, kept from the first time it is drawn there (see Store::Shrunk): composited one to one, through the
// same clip and opacity, they give what Cairo gives drawing the image. False when the image is too large to keep,
// and Cairo should draw it.
bool drawShrunkThroughKeptPixels(Canvas& canvas, const ImageNode& node, const cairo_matrix_t& ctm,
                                 const cairo_matrix_t& device, Image& source) {
    cairo_t* cr = canvas.cr;
    const RenderCache::Store::Key key = placementKey(cr, node, device);
    const int width = key.targetWidth;
    const int height = key.targetHeight;
    auto& kept = canvas.cache->shrunkImages;
    auto found = kept.find(key);
    if (found == kept.end()) {
        RenderCache::Store::Shrunk shrunk;
        shrunk.image = node.image;
        if (!smallImageReach(device, source, width, height, shrunk.box)) return false;
        const std::optional<internal::HalfSizeSampling> sampling =
            shrunk.box ? halfSizeSamplingOver(ctm, node, source, *shrunk.box, width, height) : std::nullopt;
        const bool placed = sampling && placeFilteredPixels(*canvas.cache, node, *sampling, shrunk);
        if (!placed) {
            if (shrunk.box) {
                if (sampling) {
                    shrunk.box = filterIntoScratch(canvas, source, *sampling, *shrunk.box, width, height);
                } else {
                    ImageNode plain = node;
                    plain.opacity = 1;
                    shrunk.box = drawIntoScratch(canvas, plain, source, true, *shrunk.box, width, height);
                }
            }
            if (shrunk.box) {
                // What was drawn into the scratch.
                const PixelBounds& box = *shrunk.box;
                const std::vector<std::uint32_t>& scratch = canvas.cache->coverageScratch;
                shrunk.pixels.reserve(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height));
                for (int y = box.y; y < box.y + box.height; ++y) {
                    const auto row = scratch.begin() + static_cast<std::ptrdiff_t>(y) * width + box.x;
                    shrunk.pixels.insert(shrunk.pixels.end(), row, row + box.width);
                }
            }
            if (sampling) keepFilteredPixels(*canvas.cache, node, *sampling, shrunk);
        }
        if (kept.size() >= RenderCache::Store::maximumShrunkImages) kept.clear();
        found = kept.emplace(key, std::move(shrunk)).first;
    }
    return compositeShrunk(canvas, node, found->second);
}

// Composites the kept pixels of a shrunk image (see drawShrunkThroughKeptPixels).
bool compositeShrunk(Canvas& canvas, const ImageNode& node, const RenderCache::Store::Shrunk& shrunk) {
    cairo_t* cr = canvas.cr;
    if (!shrunk.box) return true;
    if (canvas.clip) {
        // Under a clip of whole pixels the kept pixels go over the target as pixman puts them there, without
        // setting up a composite for a cell's few pixels.
        const std::optional<PixelBounds> box = intersection(*shrunk.box, *canvas.clip);
        if (!box) return true;
        const TargetPixels target(cr);
        internal::overPixels(target.data, target.stride, *box, shrunk.pixels.data(), shrunk.box->width,
                             shrunk.box->x, shrunk.box->y, opacityMask(node.opacity));
        target.changed(*box);
        return true;
    }
    const CairoSurface pixels(shrunk.pixels.data(), shrunk.box->width, shrunk.box->height);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, pixels.surface, shrunk.box->x, shrunk.box->y);
    cairo_paint_with_alpha(cr, unit(node.opacity));
    cairo_restore(cr);
    return true;
}

// Screens an enlargement drawn one to one into a scratch as large as the target (`enlarged`, whose pixels are
// `pixels`, rows `width` apart) onto the target within `reach`, through a clip of rectangles: of whole pixels, or
// with sides between pixels (the waveform's viewport while the panel's width changes). Cairo would composite every
// pixel through a mask of the clip's coverage; the pixels the clip covers wholly take the enlargement under the
// opacity alone, which the renderer screens itself, and only the ring of pixels the clip cuts (none under a clip of
// whole pixels) goes through Cairo: each side of the ring apart, within whole pixels, which leaves each pixel the
// coverage the whole clip gives it.
void screenThroughRectangleClips(const Canvas& canvas, const PixelBounds& reach, cairo_surface_t* enlarged,
                                const std::uint32_t* pixels, int width, double opacity) {
    cairo_t* cr = canvas.cr;
    const std::optional<PixelBounds> touched = intersection(reach, *canvas.touched);
    if (!touched) return;
    // A transparent pixel of the enlargement leaves the target as it is, so a side is composited only within the
    // box of its pixels that are not (none, often, where the glows end short of the clip's sides).
    const auto throughCairo = [&](int x, int y, int columns, int rows) {
        if (columns <= 0 || rows <= 0) return;
        const std::optional<PixelBounds> drawn = internal::opaqueBounds(pixels, width, {x, y, columns, rows});
        if (!drawn) return;
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_rectangle(cr, drawn->x, drawn->y, drawn->width, drawn->height);
        cairo_clip(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SCREEN);
        cairo_set_source_surface(cr, enlarged, 0, 0);
        cairo_paint_with_alpha(cr, unit(opacity));
        cairo_restore(cr);
    };
    const std::optional<PixelBounds> inside = intersection(*touched, *canvas.inside);
    if (!inside) {
        throughCairo(touched->x, touched->y, touched->width, touched->height);
        return;
    }
    {
        const TargetPixels target(cr);
        internal::screenPixels(target.data, target.stride, *inside, pixels, width, 0, 0, opacityMask(opacity));
        target.changed(*inside);
    }
    const int insideRight = inside->x + inside->width;
    const int insideBottom = inside->y + inside->height;
    throughCairo(touched->x, touched->y, touched->width, inside->y - touched->y);
    throughCairo(touched->x, insideBottom, touched->width, touched->y + touched->height - insideBottom);
    throughCairo(touched->x, inside->y, inside->x - touched->x, inside->height);
    throughCairo(insideRight, inside->y, touched->x + touched->width - insideRight, inside->height);
}

void drawImage(Canvas& canvas, const ImageNode& node, bool throughKeptCoverage) {
    if (!node.image || node.image->isEmpty() || node.frame.isEmpty()) {
        return;
    }
    // A tinted image (a dot) goes through its kept coverage, which reads the transformation itself.
    if (throughKeptCoverage && drawsThroughKeptCoverage(canvas, node) &&
        KeptCoverageRun(canvas).draw(node.image, node.frame, *node.tint, node.opacity)) {
        return;
    }
    cairo_t* cr = canvas.cr;
    // The source image is only read.
    Image& source = const_cast<Image&>(*node.image);
    cairo_matrix_t ctm;
    cairo_get_matrix(cr, &ctm);
    const cairo_matrix_t device = imageToDevice(ctm, node.frame, source);
    // Screened one image pixel onto one device pixel (the waveform's glows into their layer): the renderer blends
    // it itself, as Cairo would with the pixels copied as they are.
    if (!node.tint && node.blend == BlendMode::screen && canvas.clip && device.xx == 1 && device.yy == 1 &&
        device.xy == 0 && device.yx == 0 && isWholePixel(device.x0) && isWholePixel(device.y0)) {
        const int dx = static_cast<int>(device.x0);
        const int dy = static_cast<int>(device.y0);
        const std::optional<PixelBounds> box =
            intersection({dx, dy, source.pixelWidth(), source.pixelHeight()}, *canvas.clip);
        if (box) {
            const TargetPixels pixels(cr);
            internal::screenPixels(pixels.data, pixels.stride, *box, source.data(), source.pixelWidth(), dx, dy,
                                   opacityMask(node.opacity));
            pixels.changed(*box);
        }
        return;
    }
    double deviceWidth = 0;
    double deviceHeight = 0;
    const bool shrinksALot = imageShrinksALot(ctm, node.frame, source, deviceWidth, deviceHeight);
    // An image enlarged (a soft layer drawn at a fraction of the resolution, also while the panel's size changes
    // and its width is not a whole number of the layer's pixels) with a blend that has no fast path would be
    // sampled inside the blend, pixel by pixel; copying its enlargement first takes the fast scaling path and
    // leaves the blend a plain copy to combine. The pixels are the same: the blend gets the same samples (the same
    // bilinear filter under the same transformation), and outside the enlargement the image is transparent, which
    // leaves every blend mode's result unchanged.
    const double enlargement = std::min(std::abs(deviceWidth) / source.pixelWidth(),
                                        std::abs(deviceHeight) / source.pixelHeight());
    if (!node.tint && node.blend != BlendMode::normal && enlargement > 1) {
        std::optional<PixelBounds> reach = reachedDevicePixels(cr, node.frame, std::ceil(enlargement) + 1);
        if (reach && samplesWithoutRounding(device)) {
            // Only the part of the frame under the image's non-transparent pixels (the waveform's glows in their
            // layer) can change the target: elsewhere every sample is of transparent pixels alone, and so
            // transparent.
            const std::optional<PixelBounds> content = internal::opaqueBounds(source);
            if (!content) {
                return;
            }
            const double pointsPerPixelX = f(node.frame.width) / source.pixelWidth();
            const double pointsPerPixelY = f(node.frame.height) / source.pixelHeight();
            const Rect contentFrame{f(node.frame.x) + content->x * pointsPerPixelX,
                                    f(node.frame.y) + content->y * pointsPerPixelY, content->width * pointsPerPixelX,
                                    content->height * pointsPerPixelY};
            // A sample takes in the image pixels within one of it, so the spill is one image pixel on the axis
            // that enlarges most, and one device pixel more for rounding.
            const double largestEnlargement = std::max(std::abs(deviceWidth) / source.pixelWidth(),
                                                       std::abs(deviceHeight) / source.pixelHeight());
            const std::optional<PixelBounds> contentReach =
                reachedDevicePixels(cr, contentFrame, std::ceil(largestEnlargement) + 1);
            reach = contentReach ? intersection(*reach, *contentReach) : std::nullopt;
            // Enlarged by two or four (the glow layer) and screened, the renderer works out the filter's samples
            // and screens them itself, without drawing the enlargement first, wherever it can do so exactly.
            const std::optional<internal::SampledAxis> x = internal::sampledAxis(device.xx, device.x0);
            const std::optional<internal::SampledAxis> y = internal::sampledAxis(device.yy, device.y0);
            if (node.blend == BlendMode::screen && canvas.clip && x && y && internal::screensEnlargedExactly(*x, *y)) {
                const std::optional<PixelBounds> box = reach ? intersection(*reach, *canvas.clip) : std::nullopt;
                if (box) {
                    const TargetPixels pixels(cr);
                    internal::screenEnlargedPixels(pixels.data, pixels.stride, *box, source.data(), source.pixelWidth(),
                                                   source.pixelHeight(), *x, *y,
                                                   opacityMask(node.opacity));
                    pixels.changed(*box);
                }
                return;
            }
        }
        if (!reach) {
            return;
        }
        // The enlargement is drawn under the very same transformation into a scratch surface as large as the
        // target, so every sample falls where it would have; only the reached pixels are written and read.
        cairo_surface_t* target = cairo_get_target(cr);
        const int width = cairo_image_surface_get_width(target);
        const int height = cairo_image_surface_get_height(target);
        thread_local std::vector<std::uint32_t> scratch;
        scratch.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        cairo_surface_t* enlarged = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(scratch.data()), CAIRO_FORMAT_ARGB32, width, height, width * 4);
        const auto clipToReach = [&reach](cairo_t* context) {
            cairo_matrix_t matrix;
            cairo_get_matrix(context, &matrix);
            cairo_identity_matrix(context);
            cairo_rectangle(context, reach->x, reach->y, reach->width, reach->height);
            cairo_clip(context);
            cairo_set_matrix(context, &matrix);
        };
        {
            CairoSurface surface(source);
            CairoContext context(enlarged);
            cairo_matrix_t matrix;
            cairo_get_matrix(cr, &matrix);
            cairo_set_matrix(context.context, &matrix);
            clipToReach(context.context);
            cairo_translate(context.context, f(node.frame.x), f(node.frame.y));
            cairo_scale(context.context, f(node.frame.width) / source.pixelWidth(),
                        f(node.frame.height) / source.pixelHeight());
            cairo_set_operator(context.context, CAIRO_OPERATOR_SOURCE);
            cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface.surface);
            cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
            cairo_set_source(context.context, pattern);
            cairo_paint(context.context);
            cairo_pattern_destroy(pattern);
        }
        cairo_surface_flush(enlarged);
        if (node.blend == BlendMode::screen && canvas.inside && canvas.touched) {
            // The enlargement lands one to one, so the renderer screens it itself wherever the clip covers pixels
            // wholly (all of them under a clip of whole pixels).
            screenThroughRectangleClips(canvas, *reach, enlarged, scratch.data(), width, node.opacity);
        } else {
            cairo_save(cr);
            clipToReach(cr);
            cairo_identity_matrix(cr);
            cairo_set_operator(cr, cairoOperator(node.blend));
            cairo_set_source_surface(cr, enlarged, 0, 0);
            cairo_paint_with_alpha(cr, unit(node.opacity));
            cairo_restore(cr);
        }
        cairo_surface_destroy(enlarged);
        return;
    }
    if (shrinksALot && !node.tint && node.blend == BlendMode::normal && canvas.cache &&
        drawShrunkThroughKeptPixels(canvas, node, ctm, device, source)) {
        return;
    }
    paintImageWithCairo(cr, node, source, shrinksALot);
}

// Draws a tinted mask too large to keep a coverage for by Cairo, once the run has ended.
void drawUnkept(Canvas& canvas, std::optional<KeptCoverageRun>& run, const std::shared_ptr<const Image>& mask,
                const Rect& frame, const Color& tint, double opacity) {
    run.reset();
    drawImage(canvas, ImageNode{mask, frame, opacity, BlendMode::normal, tint}, false);
}

// Draws a tinted mask that is not empty through the open run of kept coverages (opened when none is), or, when it
// is too large to keep, by Cairo once the run has ended. Small, to stay in the loop over a run's hundreds of dots.
inline void drawThroughRun(Canvas& canvas, std::optional<KeptCoverageRun>& run,
                           const std::shared_ptr<const Image>& mask, const Rect& frame, const Color& tint,
                           double opacity) {
    if (!run) run.emplace(canvas);
    if (!run->draw(mask, frame, tint, opacity)) drawUnkept(canvas, run, mask, frame, tint, opacity);
}

// Draws a run of one mask's placements as the tinted images they stand for draw: through the open run of kept
// coverages when the canvas keeps them, else image after image.
void drawMaskRun(Canvas& canvas, std::optional<KeptCoverageRun>& run, const MaskRunNode& node) {
    if (!node.mask || node.mask->isEmpty()) return;
    if (keepsCoverages(canvas)) {
        for (const MaskPlacement& placement : node.placements) {
            drawThroughRun(canvas, run, node.mask, placement.frame, placement.tint, 1);
        }
        return;
    }
    run.reset();
    ImageNode image{node.mask, {}, 1, BlendMode::normal, Color{}};
    for (const MaskPlacement& placement : node.placements) {
        image.frame = placement.frame;
        image.tint = placement.tint;
        drawImage(canvas, image);
    }
}

// Draws nodes in turn; tinted images and mask runs in a row (the waveform's dots) are drawn as one run through
// their kept coverage (see KeptCoverageRun), which ends before anything else is drawn.
void drawNodes(Canvas& canvas, std::span<const Node> nodes) {
    std::optional<KeptCoverageRun> run;
    for (const Node& node : nodes) {
        const auto* image = std::get_if<ImageNode>(&node.content);
        if (image && drawsThroughKeptCoverage(canvas, *image)) {
            if (image->image && !image->image->isEmpty()) {
                drawThroughRun(canvas, run, image->image, image->frame, *image->tint, image->opacity);
            }
            continue;
        }
        if (const auto* masks = std::get_if<MaskRunNode>(&node.content)) {
            drawMaskRun(canvas, run, *masks);
            continue;
        }
        run.reset();
        drawNode(canvas, node);
    }
}

bool hasLayerEffects(const GroupNode& group) {
    return unit(group.opacity) < 1 || group.blend != BlendMode::normal || f(group.blurRadius) > 0 || group.mask ||
           (group.clip && group.clip->kind != ShapeKind::rectangle);
}

// Narrows the canvas's clip, and the pixels wholly inside it (see Canvas), to a shape (user space).
void clipCanvasTo(Canvas& canvas, const Shape& shape) {
    const std::optional<PixelBounds> outerClip = canvas.clip;
    const std::optional<PixelBounds> outerInside = canvas.inside;
    const std::optional<PixelBounds> outerTouched = canvas.touched;
    canvas.clip = std::nullopt;
    canvas.inside = std::nullopt;
    canvas.touched = std::nullopt;
    if (!outerInside || shape.kind != ShapeKind::rectangle) return;
    cairo_matrix_t matrix;
    cairo_get_matrix(canvas.cr, &matrix);
    if (matrix.xy != 0 || matrix.yx != 0) return;
    // As cairo_rectangle builds it: the corner transformed, the sides as transformed distances.
    double x = f(shape.rect.x);
    double y = f(shape.rect.y);
    double width = std::max(f(shape.rect.width), 0.0);
    double height = std::max(f(shape.rect.height), 0.0);
    cairo_user_to_device(canvas.cr, &x, &y);
    cairo_user_to_device_distance(canvas.cr, &width, &height);
    const double left = std::min(x, x + width);
    const double top = std::min(y, y + height);
    const double right = std::max(x, x + width);
    const double bottom = std::max(y, y + height);
    constexpr double farOut = 1e9;
    if (!(left > -farOut && top > -farOut && right < farOut && bottom < farOut)) return;
    const int insideLeft = static_cast<int>(std::ceil(left));
    const int insideTop = static_cast<int>(std::ceil(top));
    const PixelBounds rect{insideLeft, insideTop, std::max(static_cast<int>(std::floor(right)) - insideLeft, 0),
                           std::max(static_cast<int>(std::floor(bottom)) - insideTop, 0)};
    canvas.inside = intersection(*outerInside, rect).value_or(PixelBounds{outerInside->x, outerInside->y, 0, 0});
    const int touchedLeft = static_cast<int>(std::floor(left));
    const int touchedTop = static_cast<int>(std::floor(top));
    const PixelBounds touched{touchedLeft, touchedTop, static_cast<int>(std::ceil(right)) - touchedLeft,
                              static_cast<int>(std::ceil(bottom)) - touchedTop};
    canvas.touched = intersection(*outerTouched, touched).value_or(PixelBounds{outerTouched->x, outerTouched->y, 0, 0});
    if (outerClip && isWholePixel(x) && isWholePixel(y) && isWholePixel(width) && isWholePixel(height)) {
        canvas.clip = canvas.inside;
    }
}

// Draws nodes over a layer as large as the target, under the same transformation; with a visible box, only
// within it (the layer's other pixels are left as they are).
template <typename Nodes>
void drawIntoLayer(const Canvas& canvas, Image& layer, const Nodes& nodes,
                   const std::optional<PixelBounds>& visible = std::nullopt) {
    if (layer.isEmpty()) {
        return;
    }
    std::optional<PixelBounds> box = PixelBounds{0, 0, layer.pixelWidth(), layer.pixelHeight()};
    if (visible) {
        box = intersection(*box, *visible);
        if (!box) return;
    }
    cairo_matrix_t matrix;
    cairo_get_matrix(canvas.cr, &matrix);
    CairoSurface surface(layer);
    CairoContext context(surface.surface);
    if (visible) {
        cairo_rectangle(context.context, box->x, box->y, box->width, box->height);
        cairo_clip(context.context);
    }
    cairo_set_matrix(context.context, &matrix);
    Canvas layerCanvas{context.context, canvas.cache, box};
    if (visible) layerCanvas.visible = box;
    layerCanvas.shown = canvas.shown;
    drawNodes(layerCanvas, nodes);
    cairo_surface_flush(surface.surface);
}

Image transparentLayer(cairo_t* cr) {
    cairo_surface_t* target = cairo_get_target(cr);
    return Image(cairo_image_surface_get_width(target), cairo_image_surface_get_height(target), 1);
}

// Draws nodes into a fresh transparent layer as large as the target, under the same transformation.
template <typename Nodes>
Image drawLayer(const Canvas& canvas, const Nodes& nodes) {
    Image layer = transparentLayer(canvas.cr);
    drawIntoLayer(canvas, layer, nodes);
    return layer;
}

// A layer of a group that is composited and let go within the frame. Through a cache, drawn into a transparent
// layer the cache lends, which `giveBackVisibleLayer` takes back once composited, and only within the canvas's
// visible box when it has one; else a fresh layer drawn whole.
template <typename Nodes>
Image drawVisibleLayer(const Canvas& canvas, const Nodes& nodes) {
    if (!canvas.cache) return drawLayer(canvas, nodes);
    cairo_surface_t* target = cairo_get_target(canvas.cr);
    Image layer =
        canvas.cache->transparentLayer(cairo_image_surface_get_width(target), cairo_image_surface_get_height(target));
    drawIntoLayer(canvas, layer, nodes, canvas.visible);
    return layer;
}

void giveBackVisibleLayer(const Canvas& canvas, Image layer) {
    if (!canvas.cache) return;
    const PixelBounds whole{0, 0, layer.pixelWidth(), layer.pixelHeight()};
    const std::optional<PixelBounds> drawn = canvas.visible ? intersection(*canvas.visible, whole) : whole;
    canvas.cache->giveBackLayer(std::move(layer), drawn);
}

// The pixels a region drawn again is drawn beyond each of its sides (see `redrawWithin`).
constexpr int regionMargin = 4;

// The box a layer is drawn within so that its pixels inside `box` are those of the layer drawn whole: the box's
// rows across the layer, with the region's margin above and below (Cairo rasterises a shaped clip a little
// differently along a clip rectangle's sides, and an edge's antialiasing in a row can depend on the shape's other
// edges in it), within the visible box when there is one.
PixelBounds visibleRowsAround(const PixelBounds& box, const Image& layer, const std::optional<PixelBounds>& visible) {
    const PixelBounds rows{0, box.y - regionMargin, layer.pixelWidth(), box.height + 2 * regionMargin};
    const PixelBounds whole{0, 0, layer.pixelWidth(), layer.pixelHeight()};
    const std::optional<PixelBounds> inLayer = intersection(rows, whole);
    const std::optional<PixelBounds> seen = inLayer && visible ? intersection(*inLayer, *visible) : inLayer;
    return seen.value_or(box);
}

// Replaces `pixels` with those of a box of the layer, row by row, keeping the buffer when it is large enough.
void copyBoxInto(const Image& layer, const PixelBounds& box, std::vector<std::uint32_t>& pixels) {
    // Appended row by row, so no pixel is written twice (zeroed first).
    pixels.clear();
    pixels.reserve(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height));
    for (int y = 0; y < box.height; ++y) {
        const std::uint32_t* row = layer.data() +
                                   static_cast<std::size_t>(box.y + y) * static_cast<std::size_t>(layer.pixelWidth()) +
                                   static_cast<std::size_t>(box.x);
        pixels.insert(pixels.end(), row, row + box.width);
    }
}

// Puts rows of box back into the layer.
void copyIntoBox(const std::uint32_t* pixels, Image& layer, const PixelBounds& box) {
    for (int y = 0; y < box.height; ++y) {
        std::copy_n(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(box.width), box.width,
                    layer.data() + static_cast<std::size_t>(box.y + y) * static_cast<std::size_t>(layer.pixelWidth()) +
                        static_cast<std::size_t>(box.x));
    }
}

// Draws again only the pixels of the image inside `region`, from transparent, and leaves the others as they are:
// `draw` is given the box to draw within. Cairo rasterises a shaped clip (the panel's rounded outline) a little
// differently along the sides of a clip rectangle, so that box is the region with a few pixels to spare each side,
// and the pixels between the two get back what they held, set aside in `ring` meanwhile.
template <typename Draw>
void redrawWithin(Image& image, const PixelBounds& region, std::vector<std::uint32_t>& ring, const Draw& draw) {
    const PixelBounds whole{0, 0, image.pixelWidth(), image.pixelHeight()};
    const std::optional<PixelBounds> inside = intersection(region, whole);
    if (!inside) return;
    const PixelBounds drawn = intersection(PixelBounds{inside->x - regionMargin, inside->y - regionMargin,
                                                       inside->width + 2 * regionMargin,
                                                       inside->height + 2 * regionMargin},
                                           whole)
                                  .value_or(*inside);
    // The ring between the region and the box, span by span: whole rows above and below the region, its sides
    // beside it.
    const auto ringSpans = [&drawn, &inside](const auto& visit) {
        const int right = inside->x + inside->width;
        for (int y = drawn.y; y < drawn.y + drawn.height; ++y) {
            if (y < inside->y || y >= inside->y + inside->height) {
                visit(drawn.x, y, drawn.width);
            } else {
                visit(drawn.x, y, inside->x - drawn.x);
                visit(right, y, drawn.x + drawn.width - right);
            }
        }
    };
    const auto pixelAt = [&image](int x, int y) {
        return image.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.pixelWidth()) +
               static_cast<std::size_t>(x);
    };
    ring.clear();
    ring.reserve(static_cast<std::size_t>(drawn.width) * static_cast<std::size_t>(drawn.height) -
                 static_cast<std::size_t>(inside->width) * static_cast<std::size_t>(inside->height));
    ringSpans([&](int x, int y, int count) { ring.insert(ring.end(), pixelAt(x, y), pixelAt(x, y) + count); });
    clearBox(image, drawn);
    draw(std::optional<PixelBounds>(drawn));
    std::size_t next = 0;
    ringSpans([&](int x, int y, int count) {
        std::copy_n(ring.data() + next, count, pixelAt(x, y));
        next += static_cast<std::size_t>(count);
    });
}

// The kept root layer with this frame's last child drawn over it, and the pixels that child can have changed as they
// were before it: put back once the layer has been composited, the layer is the kept one again.
struct KeptLayerPutBack {
    Image* layer = nullptr;
    PixelBounds box;
    const std::vector<std::uint32_t>* pixels = nullptr;  // rows of box, none when it is empty
    bool lent = false;  // the layer answered is lent by the cache, to be given back
};

// The same layer, starting from the kept one when the leading children are those it holds (see KeptLayer), or differ
// from them only within a box, which is drawn again in the kept layer first. When the
// pixels the last child can reach are told, or the canvas has a visible box (the last child is drawn only within
// it), it is drawn over the kept layer itself, which `putBack` then names, and no layer is answered; else the kept
// layer is copied first. Leading children unlike the frame before's are drawn into a layer the cache lends, which
// `putBack` marks lent.
std::optional<Image> drawLayerKeepingLeadingChildren(const Canvas& canvas, const std::vector<Node>& children,
                                                     KeptLayerPutBack& putBack) {
    cairo_matrix_t matrix;
    cairo_get_matrix(canvas.cr, &matrix);
    cairo_surface_t* target = cairo_get_target(canvas.cr);
    const std::array<double, 6> linear{matrix.xx, matrix.yx, matrix.xy, matrix.yy, matrix.x0, matrix.y0};
    const int width = cairo_image_surface_get_width(target);
    const int height = cairo_image_surface_get_height(target);
    std::optional<RenderCache::Store::KeptLayer>& kept = canvas.cache->keptLayer;
    if (children.size() < 2) {
        kept.reset();
        return drawLayer(canvas, children);
    }
    if (!kept || kept->matrix != linear || kept->width != width || kept->height != height) {
        kept.emplace();
        kept->matrix = linear;
        kept->width = width;
        kept->height = height;
    }
    const std::span<const Node> leading(children.data(), children.size() - 1);
    const std::span<const Node> last(children.data() + children.size() - 1, 1);
    const auto holds = [&leading](const std::vector<Node>& nodes) {
        return std::equal(nodes.begin(), nodes.end(), leading.begin(), leading.end());
    };
    bool keepsLeading = kept->pixels && holds(kept->keptChildren);
    if (kept->pixels && !keepsLeading && matrix.xy == 0 && matrix.yx == 0) {
        // Leading children that draw otherwise than the kept ones only within a box (a transcript's changed lines)
        // are drawn again there, over the kept layer itself, which then holds them. The box's rows are drawn whole:
        // Cairo's antialiasing of a shape's edge in a row can depend on the shape's other edges in that row, which a
        // clip narrower than the row leaves out, so a shape drawn within a narrower box can differ by a shade.
        const PixelBounds box = changedPixels(kept->keptChildren, leading, matrix.xx, matrix.yy, matrix.x0, matrix.y0,
                                              width, height);
        if (!(box == PixelBounds{0, 0, width, height})) {
            if (box.width > 0 && box.height > 0) {
                const auto drawLeading = [&](const std::optional<PixelBounds>& drawn) {
                    drawIntoLayer(canvas, *kept->pixels, leading, drawn);
                };
                redrawWithin(*kept->pixels, PixelBounds{0, box.y, width, box.height}, canvas.cache->keptLayerRing,
                             drawLeading);
            }
            kept->keptChildren.assign(leading.begin(), leading.end());
            kept->candidate.clear();
            keepsLeading = true;
        }
    }
    if (!keepsLeading && holds(kept->candidate)) {
        // The leading children came twice in a row: drawn whole into a layer the cache lends (transparent), which
        // is kept, and the last child goes over it as over a layer kept before.
        kept->pixels = canvas.cache->transparentLayer(width, height);
        drawIntoLayer(canvas, *kept->pixels, leading);
        kept->keptChildren = std::move(kept->candidate);
        kept->candidate.clear();
        keepsLeading = true;
    }
    if (keepsLeading) {
        if (matrix.xy == 0 && matrix.yx == 0) {
            PixelBounds reach = reachedPixels(last.front(), matrix.xx, matrix.yy, matrix.x0, matrix.y0, width, height);
            if (canvas.visible) reach = intersection(reach, *canvas.visible).value_or(PixelBounds{});
            if (!(reach == PixelBounds{0, 0, width, height})) {
                putBack.layer = &*kept->pixels;
                putBack.box = reach;
                if (reach.width > 0 && reach.height > 0) {
                    copyBoxInto(*kept->pixels, reach, canvas.cache->underLastChild);
                    putBack.pixels = &canvas.cache->underLastChild;
                }
                drawIntoLayer(canvas, *kept->pixels, last, canvas.visible);
                return std::nullopt;
            }
        }
        Image layer = *kept->pixels;
        drawIntoLayer(canvas, layer, last);
        return layer;
    }
    // Leading children seen for the first time (a panel changing size draws new ones every frame) become the
    // candidate, but this layer is not kept: it is drawn into a layer the cache lends, within the visible box alone
    // when there is one, and handed back.
    kept->candidate.assign(leading.begin(), leading.end());
    kept->pixels.reset();
    kept->keptChildren.clear();
    Image layer = canvas.cache->transparentLayer(width, height);
    drawIntoLayer(canvas, layer, leading, canvas.visible);
    drawIntoLayer(canvas, layer, last, canvas.visible);
    putBack.lent = true;
    return layer;
}

// Whether one of the group's own shapes is painted with an angular gradient, whose colours cost far more than
// copying the layer: such a layer (an edge of the loading glow, faded) is kept like a blurred one, with no blur.
bool strokesOrFillsWithConicGradient(const GroupNode& group) {
    return std::any_of(group.children.begin(), group.children.end(), [](const Node& child) {
        if (const auto* stroke = std::get_if<StrokeNode>(&child.content)) {
            return std::holds_alternative<ConicGradient>(stroke->paint);
        }
        if (const auto* fill = std::get_if<FillNode>(&child.content)) {
            return std::holds_alternative<ConicGradient>(fill->paint);
        }
        return false;
    });
}

// A blurred group's layer as the cache keeps it: the pixels of the box outside which the layer is transparent
// (none when all of it is).
struct KeptLayerPixels {
    std::optional<PixelBounds> box;
    std::shared_ptr<const std::uint32_t[]> pixels;  // rows of box
};

// The group's children drawn into a layer and blurred.
Image blurredLayer(const Canvas& canvas, const GroupNode& group, double sigma) {
    Image layer = drawLayer(canvas, group.children);
    (void)internal::blurLayer(layer, sigma);
    return layer;
}

// The box of a target of that size outside which drawing the nodes under the canvas's transformation leaves every
// pixel as it was; none when that cannot be told (a rotation).
std::optional<PixelBounds> pixelsNodesReach(const Canvas& canvas, const std::vector<Node>& nodes, int width,
                                            int height) {
    cairo_matrix_t matrix;
    cairo_get_matrix(canvas.cr, &matrix);
    if (matrix.xy != 0 || matrix.yx != 0) return std::nullopt;
    return reachedPixels(nodes, matrix.xx, matrix.yy, matrix.x0, matrix.y0, width, height);
}

// The same layer through the cache: the kept pixels of the same group under the same transformation into a target
// of the same size, else drawn, blurred and kept. The layer is lent transparent, so only the pixels its drawing
// reaches are looked through for what it holds. On a canvas that shows only a box of the layer (see Canvas), only
// that box is blurred and kept: a blurred pixel takes only the pixels within the blur's reach, which are drawn as
// for the whole layer.
KeptLayerPixels keptBlurredLayer(const Canvas& canvas, const GroupNode& group, double sigma) {
    cairo_matrix_t matrix;
    cairo_get_matrix(canvas.cr, &matrix);
    cairo_surface_t* target = cairo_get_target(canvas.cr);
    const int width = cairo_image_surface_get_width(target);
    const int height = cairo_image_surface_get_height(target);
    if (width <= 0 || height <= 0) return {};
    const std::array<double, 6> linear{matrix.xx, matrix.yx, matrix.xy, matrix.yy, matrix.x0, matrix.y0};
    const std::optional<PixelBounds> shown = canvas.shown;
    if (const RenderCache::Store::BlurredLayer* kept =
            canvas.cache->blurredLayerFor(group, linear, width, height, shown)) {
        return {kept->box, kept->pixels};
    }
    // The blur carries pixels from anywhere in the layer, and the kept layer serves any canvas: all of it is drawn.
    Canvas whole = canvas;
    whole.shown.reset();
    std::optional<RenderCache::Store::UnblurredLayer>& unblurred = canvas.cache->unblurredLayer;
    RenderCache::Store::BlurredLayer entry;
    std::optional<PixelBounds> blurred;  // the box blurred, outside which the blur is transparent
    // The blur writes the kept pixels (the box it answers, within the shown box) straight into the entry's rows,
    // and only reads the layer, which goes back to the cache as drawn.
    std::shared_ptr<std::uint32_t[]> pixels;
    const internal::BlurDestination keptRows = [&pixels](const PixelBounds& written) {
        pixels = std::make_shared_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(written.width) *
                                                                 static_cast<std::size_t>(written.height));
        return pixels.get();
    };
    if (!strokesOrFillsWithConicGradient(group)) {
        Image layer = canvas.cache->transparentLayer(width, height);
        drawIntoLayer(whole, layer, group.children);
        // Outside the pixels the children reach the layer stays transparent; within them it is looked through.
        const std::optional<PixelBounds> drawn =
            internal::opaqueBounds(layer, pixelsNodesReach(canvas, group.children, width, height));
        if (drawn) {
            blurred = internal::blurLayerAroundInto(layer, sigma, *drawn, keptRows,
                                                    internal::VectorInstructions::widest, shown);
        }
        canvas.cache->giveBackLayer(std::move(layer), drawn);
    } else {
        if (!unblurred || unblurred->width != width || unblurred->height != height || unblurred->matrix != linear ||
            unblurred->children != group.children) {
            Image layer = canvas.cache->transparentLayer(width, height);
            drawIntoLayer(whole, layer, group.children);
            if (unblurred) canvas.cache->giveBackLayer(std::move(unblurred->layer), unblurred->box);
            unblurred.emplace();
            unblurred->children = group.children;
            unblurred->matrix = linear;
            unblurred->width = width;
            unblurred->height = height;
            unblurred->box = internal::opaqueBounds(layer, pixelsNodesReach(canvas, group.children, width, height));
            unblurred->layer = std::move(layer);
        }
        // The box around the unblurred layer's pixels is known: the blur does not look for it again.
        if (unblurred->box) {
            blurred = internal::blurLayerAroundInto(unblurred->layer, sigma, *unblurred->box, keptRows,
                                                    internal::VectorInstructions::widest, shown);
        }
    }
    entry.shownWithin = shown;
    // The box the blur wrote into the entry's rows.
    entry.box = blurred && shown ? intersection(*blurred, *shown) : blurred;
    if (entry.box) entry.pixels = std::move(pixels);
    entry.children = group.children;
    entry.blurRadius = group.blurRadius;
    entry.matrix = linear;
    entry.width = width;
    entry.height = height;
    KeptLayerPixels kept{entry.box, entry.pixels};
    canvas.cache->keepBlurredLayer(std::move(entry));
    return kept;
}

// Whether a rounded rectangle (or capsule) drawn under the current transformation, which must keep axes apart, covers
// every device pixel of `box` wholly: its sides are straight lines of its path, and each corner's arc stays within
// the square of its radius at that corner, so a pixel there is covered wholly when its farthest corner lies within
// the arc, with half a pixel to spare for the arc's flattening into lines.
bool whollyCovers(cairo_t* cr, const Shape& shape, const PixelBounds& box) {
    if (shape.kind != ShapeKind::roundedRectangle && shape.kind != ShapeKind::capsule) return false;
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    if (matrix.xy != 0 || matrix.yx != 0) return false;
    // As addShapePath draws it.
    const Rect r = drawnRect(shape);
    const double radius = drawnCornerRadius(shape, r);
    double x = r.x;
    double y = r.y;
    double width = r.width;
    double height = r.height;
    cairo_user_to_device(cr, &x, &y);
    cairo_user_to_device_distance(cr, &width, &height);
    const double left = std::min(x, x + width);
    const double right = std::max(x, x + width);
    const double top = std::min(y, y + height);
    const double bottom = std::max(y, y + height);
    const double rx = radius * std::abs(matrix.xx);
    const double ry = radius * std::abs(matrix.yy);
    const double boxLeft = box.x;
    const double boxTop = box.y;
    const double boxRight = static_cast<double>(box.x) + box.width;
    const double boxBottom = static_cast<double>(box.y) + box.height;
    if (!(box.width > 0 && box.height > 0 && boxLeft >= left && boxRight <= right && boxTop >= top &&
          boxBottom <= bottom)) {
        return false;
    }
    if (rx == 0 || ry == 0) return true;
    constexpr double spare = 0.5;
    if (!(rx > spare && ry > spare)) return false;
    // Each corner: its arc's centre, and the box's point nearest the corner when the box reaches its square.
    const double centreLeft = left + rx;
    const double centreRight = right - rx;
    const double centreTop = top + ry;
    const double centreBottom = bottom - ry;
    const auto within = [&](double px, double py, double cx, double cy) {
        const double dx = (px - cx) / (rx - spare);
        const double dy = (py - cy) / (ry - spare);
        return dx * dx + dy * dy <= 1;
    };
    if (boxLeft < centreLeft && boxTop < centreTop && !within(boxLeft, boxTop, centreLeft, centreTop)) return false;
    if (boxRight > centreRight && boxTop < centreTop && !within(boxRight, boxTop, centreRight, centreTop)) return false;
    if (boxLeft < centreLeft && boxBottom > centreBottom && !within(boxLeft, boxBottom, centreLeft, centreBottom)) {
        return false;
    }
    if (boxRight > centreRight && boxBottom > centreBottom && !within(boxRight, boxBottom, centreRight, centreBottom)) {
        return false;
    }
    return true;
}

// A region's rows its group's rounded clip covers wholly (`covered`, within the region `visible`), and the
// transformation the clip is drawn under.
struct ClipDeferral {
    PixelBounds visible;
    PixelBounds covered;
    cairo_matrix_t matrix;
};

// The rows of `visible` a rounded clip covers wholly, when they are enough to spare the others' margin
// (regionMargin rows at each end the clip cuts, see compositeThroughDeferredClip).
std::optional<ClipDeferral> coveredRows(cairo_t* cr, const Shape& shape, const PixelBounds& visible) {
    const auto rowCovered = [&](int y) { return whollyCovers(cr, shape, PixelBounds{visible.x, y, visible.width, 1}); };
    // A rounded rectangle covers one run of rows, the widest across its middle: when the region's row nearest the
    // middle is not covered, none is; else the run is looked for from each end.
    double middleX = f(shape.rect.x);
    double middleY = f(shape.rect.y) + f(shape.rect.height) / 2;
    cairo_user_to_device(cr, &middleX, &middleY);
    const int end = visible.y + visible.height;
    const double nearest = std::clamp(std::floor(middleY), static_cast<double>(visible.y), end - 1.0);
    if (!(nearest == nearest) || !rowCovered(static_cast<int>(nearest))) return std::nullopt;
    int top = visible.y;
    while (top < end && !rowCovered(top)) ++top;
    int bottom = end;
    while (bottom > top && !rowCovered(bottom - 1)) --bottom;
    const bool whole = top == visible.y && bottom == end;
    const int margins = (top > visible.y ? regionMargin : 0) + (bottom < end ? regionMargin : 0);
    if (!whole && bottom - top <= margins) return std::nullopt;
    ClipDeferral deferral{visible, {visible.x, top, visible.width, bottom - top}, {}};
    cairo_get_matrix(cr, &deferral.matrix);
    return deferral;
}

// Copies the pixels of `layer` (placed at `x`, `y`) within `box` of Cairo's current target, where both have them.
void copyRowsOfLayer(cairo_t* cr, cairo_surface_t* layer, int x, int y, const PixelBounds& box) {
    const TargetPixels target(cr);
    cairo_surface_flush(layer);
    const auto* source = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(layer));
    const int sourceStride = cairo_image_surface_get_stride(layer) / 4;
    const PixelBounds placed{x, y, cairo_image_surface_get_width(layer), cairo_image_surface_get_height(layer)};
    const std::optional<PixelBounds> copied = intersection(box, placed);
    if (!copied) return;
    for (int row = copied->y; row < copied->y + copied->height; ++row) {
        std::copy_n(source + static_cast<std::ptrdiff_t>(row - y) * sourceStride + (copied->x - x), copied->width,
                    target.data + static_cast<std::ptrdiff_t>(row) * target.stride + copied->x);
    }
    target.changed(*copied);
}

// The coverage kept for rows of a region drawn again that a rounded clip cuts (see Store::ClipRows), worked out the
// first time as Cairo composites through the clip there: an opaque white layer composited as the root's layer is
// (within the region, through the clip under its transformation, then within the rows), into transparent pixels
// of a copy of the target, leaves the coverage in every channel.
const RenderCache::Store::ClipRows& keptClipRows(RenderCache::Store& cache, const ClipDeferral& deferral,
                                                 const Shape& clip, const PixelBounds& rows, int width, int height) {
    const std::array<double, 6> matrix{deferral.matrix.xx, deferral.matrix.yx, deferral.matrix.xy,
                                       deferral.matrix.yy, deferral.matrix.x0, deferral.matrix.y0};
    for (const RenderCache::Store::ClipRows& entry : cache.clipRows) {
        if (entry.rows == rows && entry.targetWidth == width && entry.targetHeight == height &&
            entry.matrix == matrix && entry.clip == clip) {
            return entry;
        }
    }
    std::vector<std::uint32_t>& scratch = scratchClearedWithin(cache, rows, width, height);
    std::vector<std::uint32_t> white(static_cast<std::size_t>(rows.width) * static_cast<std::size_t>(rows.height),
                                     0xffffffffu);
    {
        const CairoSurface target(scratch.data(), width, height);
        const CairoSurface layer(white.data(), rows.width, rows.height);
        CairoContext context(target.surface);
        cairo_t* cr = context.context;
        const PixelBounds& visible = deferral.visible;
        cairo_rectangle(cr, visible.x, visible.y, visible.width, visible.height);
        cairo_clip(cr);
        cairo_set_matrix(cr, &deferral.matrix);
        addShapePath(cr, clip);
        cairo_clip(cr);
        cairo_identity_matrix(cr);
        cairo_rectangle(cr, rows.x, rows.y, rows.width, rows.height);
        cairo_clip(cr);
        cairo_set_source_surface(cr, layer.surface, rows.x, rows.y);
        cairo_paint_with_alpha(cr, 1);
        cairo_surface_flush(target.surface);
    }
    RenderCache::Store::ClipRows entry;
    entry.clip = clip;
    entry.matrix = matrix;
    entry.rows = rows;
    entry.targetWidth = width;
    entry.targetHeight = height;
    entry.alpha.reserve(white.size());
    for (int y = rows.y; y < rows.y + rows.height; ++y) {
        const std::uint32_t* row = scratch.data() + static_cast<std::ptrdiff_t>(y) * width;
        internal::ColumnSpan covered{rows.x, rows.x};
        internal::ColumnSpan whole{rows.x, rows.x};
        int run = -1;  // where the current run of wholly covered pixels started
        for (int x = rows.x; x < rows.x + rows.width; ++x) {
            const auto alpha = static_cast<std::uint8_t>(row[x] >> 24);
            entry.alpha.push_back(alpha);
            if (alpha != 0) {
                if (covered.from == covered.to) covered.from = x;
                covered.to = x + 1;
            }
            if (alpha == 255) {
                if (run < 0) run = x;
                if (x + 1 - run > whole.to - whole.from) whole = {run, x + 1};
            } else {
                run = -1;
            }
        }
        if (whole.from == whole.to) whole = {covered.from, covered.from};
        entry.covered.push_back(covered);
        entry.whole.push_back(whole);
    }
    if (cache.clipRows.size() >= RenderCache::Store::maximumClipRows) cache.clipRows.erase(cache.clipRows.begin());
    cache.clipRows.push_back(std::move(entry));
    return cache.clipRows.back();
}

// Composites rows of a layer placed on whole pixels at full opacity into transparent pixels of the target through
// a rounded clip, as Cairo does: each pixel of the layer multiplied by the clip's coverage there, rounded as pixman
// rounds it, which leaves a wholly covered pixel as it is.
void compositeRowsThroughKeptClip(cairo_t* cr, RenderCache::Store& cache, const ClipDeferral& deferral,
                                  const Shape& clip, const PixelBounds& rows, cairo_surface_t* layer, int layerX,
                                  int layerY) {
    const TargetPixels target(cr);
    const int width = cairo_image_surface_get_width(target.surface);
    const int height = cairo_image_surface_get_height(target.surface);
    const RenderCache::Store::ClipRows& kept = keptClipRows(cache, deferral, clip, rows, width, height);
    cairo_surface_flush(layer);
    const auto* source = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(layer));
    const int sourceStride = cairo_image_surface_get_stride(layer) / 4;
    const int sourceWidth = cairo_image_surface_get_width(layer);
    const int sourceHeight = cairo_image_surface_get_height(layer);
    for (int y = rows.y; y < rows.y + rows.height; ++y) {
        const auto index = static_cast<std::size_t>(y - rows.y);
        const internal::ColumnSpan& covered = kept.covered[index];
        const internal::ColumnSpan& whole = kept.whole[index];
        // The layer's row; outside the layer, its pixels are transparent and leave the target so.
        const int sourceY = y - layerY;
        if (sourceY < 0 || sourceY >= sourceHeight) continue;
        const int from = std::max(covered.from, layerX);
        const int to = std::min(covered.to, layerX + sourceWidth);
        if (from >= to) continue;
        const std::uint32_t* in = source + static_cast<std::ptrdiff_t>(sourceY) * sourceStride - layerX;
        std::uint32_t* out = target.data + static_cast<std::ptrdiff_t>(y) * target.stride;
        const std::uint8_t* alpha = kept.alpha.data() + index * static_cast<std::size_t>(rows.width) - rows.x;
        const int wholeFrom = std::clamp(whole.from, from, to);
        const int wholeTo = std::clamp(whole.to, wholeFrom, to);
        internal::multiplyThroughMask(out + from, in + from, alpha + from, wholeFrom - from);
        std::copy(in + wholeFrom, in + wholeTo, out + wholeFrom);
        internal::multiplyThroughMask(out + wholeTo, in + wholeTo, alpha + wholeTo, to - wholeTo);
    }
    target.changed(rows);
}

// Composites a layer into the transparent pixels of a region drawn again, as through its group's rounded clip: the
// rows the clip covers wholly take the layer through the opacity alone, and the rows above and below them are
// composited through the clip, each with regionMargin of the covered rows, so that no side of the rectangle they are
// composited within is nearer than that to a pixel the clip cuts (Cairo rasterises a shaped clip a little
// differently along a clip rectangle's sides). An end of the region the clip does not cut (the top of the region
// around the panel's waveform) has no such rows, and its covered rows need no margin.
void compositeThroughDeferredClip(cairo_t* cr, RenderCache::Store* cache, const ClipDeferral& deferral,
                                  const Shape& clip, cairo_surface_t* layer, double layerX, double layerY,
                                  double opacity) {
    const PixelBounds& visible = deferral.visible;
    const PixelBounds& covered = deferral.covered;
    const int coveredEnd = covered.y + covered.height;
    const int visibleEnd = visible.y + visible.height;
    const int topMargin = covered.y > visible.y ? regionMargin : 0;
    const int bottomMargin = coveredEnd < visibleEnd ? regionMargin : 0;
    const auto compositeRows = [&](int top, int bottom, bool throughClip) {
        if (bottom <= top) return;
        if (opacity == 1 && isWholePixel(layerX) && isWholePixel(layerY)) {
            const PixelBounds rows{visible.x, top, visible.width, bottom - top};
            // Over transparent pixels, an opaque composite leaves the layer's pixels as they are, or multiplied by
            // the clip's coverage.
            if (!throughClip) {
                copyRowsOfLayer(cr, layer, static_cast<int>(layerX), static_cast<int>(layerY), rows);
                return;
            }
            if (cache) {
                compositeRowsThroughKeptClip(cr, *cache, deferral, clip, rows, layer, static_cast<int>(layerX),
                                             static_cast<int>(layerY));
                return;
            }
        }
        cairo_save(cr);
        if (throughClip) {
            cairo_set_matrix(cr, &deferral.matrix);
            addShapePath(cr, clip);
            cairo_clip(cr);
            cairo_identity_matrix(cr);
        }
        cairo_rectangle(cr, visible.x, top, visible.width, bottom - top);
        cairo_clip(cr);
        cairo_set_source_surface(cr, layer, layerX, layerY);
        cairo_paint_with_alpha(cr, opacity);
        cairo_restore(cr);
    };
    compositeRows(visible.y, std::min(covered.y + topMargin, visibleEnd), true);
    compositeRows(covered.y + topMargin, coveredEnd - bottomMargin, false);
    compositeRows(std::max(coveredEnd - bottomMargin, visible.y), visibleEnd, true);
}

void drawGroup(Canvas& canvas, const GroupNode& group, bool isRoot = false) {
    cairo_t* cr = canvas.cr;
    cairo_save(cr);
    cairo_translate(cr, f(group.offset.x), f(group.offset.y));
    const double sx = f(group.scaleX);
    const double sy = f(group.scaleY);
    if (sx == 0 || sy == 0) {
        cairo_restore(cr);
        return;
    }
    cairo_scale(cr, sx, sy);
    const std::optional<PixelBounds> outerClip = canvas.clip;
    const std::optional<PixelBounds> outerInside = canvas.inside;
    const std::optional<PixelBounds> outerTouched = canvas.touched;
    // What the group set up goes again: the canvas's clip boxes and Cairo's state.
    const auto leave = [&] {
        canvas.clip = outerClip;
        canvas.inside = outerInside;
        canvas.touched = outerTouched;
        cairo_restore(cr);
    };
    // The root of a region drawn again is composited into transparent pixels; where its rounded clip (the panel's
    // outline) wholly covers the region's rows, they take the layer as it is, and only the other rows are composited
    // through the clip, which Cairo would rasterise again across the whole region every frame.
    std::optional<ClipDeferral> deferral;
    if (group.clip) {
        clipCanvasTo(canvas, *group.clip);
        if (isRoot && canvas.visible && group.blend == BlendMode::normal && !group.mask) {
            deferral = coveredRows(cr, *group.clip, *canvas.visible);
        }
        if (!deferral) {
            addShapePath(cr, *group.clip);
            cairo_clip(cr);
        }
    }
    if (!hasLayerEffects(group)) {
        drawNodes(canvas, group.children);
        leave();
        return;
    }
    // A blur radius spans about two standard deviations, as the platform blur it stands in for does; it is in
    // points, so the transformation's vertical factor takes it to device pixels.
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    const double sigma = f(group.blurRadius) / 2 * std::hypot(matrix.xy, matrix.yy);
    // A blurred group through the cache, and a faded one that paints an angular gradient, are composited from the
    // kept box of their layer, placed on whole pixels: outside it the layer is transparent and leaves the target as
    // it is, whatever the blend, so a layer with no box draws nothing.
    std::optional<Image> layer;
    bool lent = false;  // drawn into a layer the cache lends (within the visible box alone when there is one)
    KeptLayerPixels kept;
    KeptLayerPutBack putBack;
    const bool keptWhole = canvas.cache && (f(group.blurRadius) > 0 || strokesOrFillsWithConicGradient(group));
    // A mask transparent outside a box (the loading glow's sweep) lets the group through only there: the layer is
    // masked to zero elsewhere, and a zero pixel leaves the target as it is whatever the blend. Under a clip of one
    // rectangle of whole pixels, the group's layer is drawn only within that box and composited only there.
    std::optional<Image> maskLayer;
    if (group.mask) maskLayer = drawVisibleLayer(canvas, std::span<const Node>(group.mask.get(), 1));
    const auto leaveGivingBackMask = [&] {
        leave();
        if (maskLayer) giveBackVisibleLayer(canvas, std::move(*maskLayer));
    };
    Canvas layerCanvas = canvas;
    std::optional<PixelBounds> maskedBox;
    if (maskLayer && canvas.cache && canvas.clip && !keptWhole && !isRoot) {
        const std::optional<PixelBounds> seen = canvas.visible ? intersection(*canvas.clip, *canvas.visible)
                                                               : canvas.clip;
        if (seen) maskedBox = internal::opaqueBounds(*maskLayer, *seen);
        if (!maskedBox) {
            leaveGivingBackMask();
            return;
        }
        layerCanvas.visible = visibleRowsAround(*maskedBox, *maskLayer, canvas.visible);
    }
    if (group.clip && group.clip->kind != ShapeKind::rectangle && canvas.cache && !isRoot) {
        // The layer goes through the shaped clip, whose box is all of it that will be seen.
        const auto [left, top, right, bottom] = deviceClipExtents(cr);
        const PixelBounds clipBox{static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top)),
                                  static_cast<int>(std::ceil(right) - std::floor(left)),
                                  static_cast<int>(std::ceil(bottom) - std::floor(top))};
        layerCanvas.shown = canvas.shown ? intersection(clipBox, *canvas.shown) : clipBox;
        if (!layerCanvas.shown) {
            leaveGivingBackMask();
            return;
        }
    }
    if (keptWhole) {
        kept = keptBlurredLayer(canvas, group, sigma);
    } else if (f(group.blurRadius) > 0) {
        layer = blurredLayer(canvas, group, sigma);
    } else if (isRoot && canvas.cache) {
        layer = drawLayerKeepingLeadingChildren(canvas, group.children, putBack);
        lent = putBack.lent;
    } else {
        layer = drawVisibleLayer(layerCanvas, group.children);
        lent = true;
    }
    Image* drawn = layer ? &*layer : putBack.layer;
    if (!drawn && !kept.box) {
        leaveGivingBackMask();
        return;
    }
    cairo_identity_matrix(cr);
    if (maskedBox) {
        cairo_rectangle(cr, maskedBox->x, maskedBox->y, maskedBox->width, maskedBox->height);
        cairo_clip(cr);
    }
    if (!drawn && canvas.shown) {
        // Kept pixels are composited only where they will be seen.
        const std::optional<PixelBounds> shownBox = intersection(*kept.box, *canvas.shown);
        if (!shownBox) {
            leaveGivingBackMask();
            return;
        }
        cairo_rectangle(cr, shownBox->x, shownBox->y, shownBox->width, shownBox->height);
        cairo_clip(cr);
    }
    cairo_set_operator(cr, cairoOperator(group.blend));
    const CairoSurface layerSurface =
        drawn ? CairoSurface(*drawn) : CairoSurface(kept.pixels.get(), kept.box->width, kept.box->height);
    const double layerX = drawn ? 0 : kept.box->x;
    const double layerY = drawn ? 0 : kept.box->y;
    if (maskLayer && maskedBox && drawn && group.blend == BlendMode::normal) {
        // A layer masked within a box of whole pixels under a clip of whole pixels (the loading glow's sweep, every
        // frame) is composited by the renderer itself: Cairo masks it into a transparent group, which leaves each
        // byte multiplied by the mask's alpha as pixman rounds it, and draws the group over the target.
        // Row by row, through one row kept by the cache: each pixel is masked and drawn on its own.
        const PixelBounds& box = *maskedBox;
        std::vector<std::uint32_t>& masked = canvas.cache->maskedRow;
        std::vector<std::uint8_t>& alphas = canvas.cache->maskAlphas;
        if (masked.size() < static_cast<std::size_t>(box.width)) masked.resize(static_cast<std::size_t>(box.width));
        if (alphas.size() < static_cast<std::size_t>(box.width)) alphas.resize(static_cast<std::size_t>(box.width));
        const TargetPixels pixels(cr);
        for (int y = box.y; y < box.y + box.height; ++y) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(drawn->pixelWidth()) +
                                   static_cast<std::size_t>(box.x);
            const std::uint32_t* maskRow = maskLayer->data() + at;
            for (int x = 0; x < box.width; ++x) alphas[static_cast<std::size_t>(x)] = maskRow[x] >> 24;
            internal::multiplyThroughMask(masked.data(), drawn->data() + at, alphas.data(), box.width);
            internal::overPixels(pixels.data, pixels.stride, PixelBounds{box.x, y, box.width, 1}, masked.data(),
                                 box.width, box.x, y, opacityMask(group.opacity));
        }
        pixels.changed(box);
    } else if (maskLayer) {
        CairoSurface maskSurface(*maskLayer);
        cairo_push_group(cr);
        cairo_set_source_surface(cr, layerSurface.surface, layerX, layerY);
        cairo_mask_surface(cr, maskSurface.surface, 0, 0);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, unit(group.opacity));
    } else if (deferral) {
        compositeThroughDeferredClip(cr, canvas.cache, *deferral, *group.clip, layerSurface.surface, layerX, layerY,
                                     unit(group.opacity));
    } else if (canvas.cache && canvas.clip && group.blend == BlendMode::normal) {
        // Through a cache, a layer on whole pixels under a clip of whole pixels (the loading glow's kept layers,
        // several a frame while the panel changes size, and the scenes cross-fading) is drawn over the target by the
        // renderer itself, as pixman does.
        const PixelBounds placed = drawn ? PixelBounds{0, 0, drawn->pixelWidth(), drawn->pixelHeight()} : *kept.box;
        std::optional<PixelBounds> box = intersection(placed, *canvas.clip);
        if (box && !drawn && canvas.shown) box = intersection(*box, *canvas.shown);
        if (box) {
            const TargetPixels pixels(cr);
            internal::overPixels(pixels.data, pixels.stride, *box, drawn ? drawn->data() : kept.pixels.get(),
                                 placed.width, placed.x, placed.y, opacityMask(group.opacity));
            pixels.changed(*box);
        }
    } else {
        cairo_set_source_surface(cr, layerSurface.surface, layerX, layerY);
        cairo_paint_with_alpha(cr, unit(group.opacity));
    }
    if (putBack.layer && putBack.pixels) copyIntoBox(putBack.pixels->data(), *putBack.layer, putBack.box);
    leaveGivingBackMask();
    if (layer && lent) giveBackVisibleLayer(layerCanvas, std::move(*layer));
}

void drawNode(Canvas& canvas, const Node& node) {
    std::visit(
        [&canvas](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, FillNode> || std::is_same_v<T, StrokeNode>) {
                // Without a cache, an angular gradient's colours are worked out for the one shape.
                ConicColors uncached;
                ConicColors& conicColors = canvas.cache ? canvas.cache->conicColors : uncached;
                if constexpr (std::is_same_v<T, FillNode>) {
                    drawFill(canvas.cr, content, conicColors);
                } else {
                    drawStroke(canvas.cr, content, conicColors);
                }
            } else if constexpr (std::is_same_v<T, TextNode>) {
                drawText(canvas, content);
            } else if constexpr (std::is_same_v<T, ImageNode>) {
                drawImage(canvas, content);
            } else if constexpr (std::is_same_v<T, MaskRunNode>) {
                std::optional<KeptCoverageRun> run;
                drawMaskRun(canvas, run, content);
            } else {
                drawGroup(canvas, content);
            }
        },
        node.content);
}

void renderInto(const Node& node, Image& target, RenderCache::Store* cache,
                std::optional<PixelBounds> region = std::nullopt) {
    if (target.isEmpty()) {
        return;
    }
    const auto draw = [&node, &target, cache](const std::optional<PixelBounds>& drawn) {
        if (cache) cache->beginFrame();
        CairoSurface surface(target);
        CairoContext context(surface.surface);
        if (drawn) {
            cairo_rectangle(context.context, drawn->x, drawn->y, drawn->width, drawn->height);
            cairo_clip(context.context);
        }
        cairo_scale(context.context, target.scale(), target.scale());
        const PixelBounds whole{0, 0, target.pixelWidth(), target.pixelHeight()};
        Canvas canvas{context.context, cache, drawn.value_or(whole)};
        // Outside the region's ring nothing drawn is kept, so the groups' layers draw only within it.
        canvas.visible = drawn;
        if (const auto* group = std::get_if<GroupNode>(&node.content)) {
            drawGroup(canvas, *group, true);
        } else {
            drawNode(canvas, node);
        }
        cairo_surface_flush(surface.surface);
    };
    if (region) {
        std::vector<std::uint32_t> uncachedRing;
        redrawWithin(target, *region, cache ? cache->regionRing : uncachedRing, draw);
    } else {
        draw(std::nullopt);
    }
}

}  // namespace

void render(const Node& node, Image& target) { renderInto(node, target, nullptr); }

void render(const Node& node, Image& target, RenderCache& cache) { renderInto(node, target, &cache.store()); }

void renderRegion(const Node& node, Image& target, RenderCache& cache, const PixelBounds& region) {
    renderInto(node, target, &cache.store(), region);
}

}  // namespace kestrova::drawing
