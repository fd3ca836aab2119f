#include "KestrovaPlatform/Drawing/DrawingText.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

namespace kestrova::drawing {

namespace {

TextMetrics measureAfresh(std::string_view text, const TextStyle& style, std::optional<double> wrapWidth) {
    PangoLayout* layout = internal::makeLayout(nullptr, text, style, wrapWidth);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    TextMetrics metrics;
    metrics.width = text.empty() ? 0.0 : static_cast<double>(logical.width) / PANGO_SCALE;
    metrics.height = static_cast<double>(logical.height) / PANGO_SCALE;
    metrics.lineCount = text.empty() ? 0 : pango_layout_get_line_count(layout);
    if (text.empty()) {
        metrics.height = 0;
    }
    g_object_unref(layout);
    return metrics;
}

// The overlay measures the same few lines (a loading or status message, a button's title) at every frame it
// draws, and a fresh layout costs a Pango context, a font lookup and shaping each time. The last few measurements
// are kept on the measuring thread (Pango's font map is per thread), keyed by all that lays a text out; the least
// recently used goes first.
class KeptMeasurements {
public:
    static constexpr std::size_t maximumKept = 8;

    TextMetrics measure(std::string_view text, const TextStyle& style, std::optional<double> wrapWidth) {
        // Widths that are not a positive number all lay out unwrapped.
        const double width = wrapWidth && std::isfinite(*wrapWidth) && *wrapWidth > 0 ? *wrapWidth : 0;
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->wrapWidth == width && entry->text == text && entry->style == style) {
                std::rotate(entry, entry + 1, entries_.end());
                return entries_.back().metrics;
            }
        }
        const TextMetrics metrics = measureAfresh(text, style, wrapWidth);
        if (entries_.size() >= maximumKept) entries_.erase(entries_.begin());
        entries_.push_back({std::string(text), style, width, metrics});
        return metrics;
    }

private:
    struct Entry {
        std::string text;
        TextStyle style;
        double wrapWidth;
        TextMetrics metrics;
    };
    std::vector<Entry> entries_;
};

}  // namespace

TextMetrics measureText(std::string_view text, const TextStyle& style, std::optional<double> wrapWidth) {
    thread_local KeptMeasurements kept;
    return kept.measure(text, style, wrapWidth);
}

FontMetrics fontMetrics(const TextStyle& style) {
    // Pango loads the font's metrics anew for every query, and the overlay asks for the same few fonts every
    // frame: they depend only on the font, which a process uses a handful of.
    using Font = std::tuple<std::string, FontWeight, double>;
    static std::mutex mutex;
    static std::map<Font, FontMetrics> known;
    // The size as the layout takes it (a size that is not a number would also break the map's order).
    const Font font{style.family, style.weight, std::max(finiteOrZero(style.pointSize), 1.0)};
    {
        std::lock_guard lock(mutex);
        if (const auto found = known.find(font); found != known.end()) return found->second;
    }
    PangoLayout* layout = internal::makeLayout(nullptr, "", style, std::nullopt);
    PangoContext* context = pango_layout_get_context(layout);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, pango_layout_get_font_description(layout), nullptr);
    FontMetrics result{static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE,
                       static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE};
    pango_font_metrics_unref(metrics);
    g_object_unref(layout);
    std::lock_guard lock(mutex);
    if (known.size() >= 64) known.clear();
    known.emplace(font, result);
    return result;
}

TextMetrics measureTextNode(const TextNode& node) {
    if (node.text.empty()) {
        return {};
    }
    PangoLayout* layout = internal::keptNodeLayout(node, internal::identityTransform);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    TextMetrics metrics{static_cast<double>(logical.width) / PANGO_SCALE,
                        static_cast<double>(logical.height) / PANGO_SCALE, pango_layout_get_line_count(layout)};
    g_object_unref(layout);
    return metrics;
}

bool laysOutAlike(const TextNode& a, const TextNode& b) {
    const auto sameSpan = [](const TextSpan& x, const TextSpan& y) {
        return x.start == y.start && x.end == y.end && x.color == y.color && x.underline == y.underline;
    };
    const auto sameAttachment = [](const TextAttachment& x, const TextAttachment& y) {
        return x.byteIndex == y.byteIndex && x.size == y.size && x.descent == y.descent;
    };
    // Non-finite widths all lay out unwrapped, as 0 does.
    return a.text == b.text && a.style == b.style && finiteOrZero(a.frame.width) == finiteOrZero(b.frame.width) &&
           std::equal(a.spans.begin(), a.spans.end(), b.spans.begin(), b.spans.end(), sameSpan) &&
           std::equal(a.attachments.begin(), a.attachments.end(), b.attachments.begin(), b.attachments.end(),
                      sameAttachment);
}

std::optional<std::size_t> textByteIndexAt(const TextNode& node, Point point) {
    if (node.text.empty() || !std::isfinite(point.x) || !std::isfinite(point.y)) {
        return std::nullopt;
    }
    PangoLayout* layout = internal::makeNodeLayout(nullptr, node);
    int index = 0;
    int trailing = 0;
    const bool inside = pango_layout_xy_to_index(
        layout, static_cast<int>(std::lround((point.x - finiteOrZero(node.frame.x)) * PANGO_SCALE)),
        static_cast<int>(std::lround((point.y - finiteOrZero(node.frame.y)) * PANGO_SCALE)), &index, &trailing);
    g_object_unref(layout);
    if (!inside) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(index);
}

}  // namespace kestrova::drawing
