#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KestrovaPlatform/Drawing/DrawingGeometry.h"

namespace kestrova::drawing::internal {

namespace {

PangoWeight pangoWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
        case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
        case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
        case FontWeight::bold: return PANGO_WEIGHT_BOLD;
    }
    return PANGO_WEIGHT_NORMAL;
}

PangoAlignment pangoAlignment(TextAlignment alignment) {
    switch (alignment) {
        case TextAlignment::leading: return PANGO_ALIGN_LEFT;
        case TextAlignment::center: return PANGO_ALIGN_CENTER;
        case TextAlignment::trailing: return PANGO_ALIGN_RIGHT;
    }
    return PANGO_ALIGN_LEFT;
}

// Pango rejects invalid UTF-8 outright; replace bad bytes with U+FFFD so the rest of the text still shows.
std::string validText(std::string_view text) {
    const char* end = nullptr;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) {
        return std::string(text);
    }
    gchar* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(repaired);
    g_free(repaired);
    return result;
}

// Measuring needs a Cairo context too; one tiny surface per thread serves every measurement.
cairo_t* measuringContext() {
    thread_local cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    thread_local cairo_t* context = cairo_create(surface);
    return context;
}

}  // namespace

PangoLayout* makeLayout(cairo_t* context, std::string_view text, const TextStyle& style,
                        std::optional<double> wrapWidth) {
    cairo_t* target = context != nullptr ? context : measuringContext();
    PangoLayout* layout = pango_cairo_create_layout(target);
    // One unit is one point: 72 dots per inch, whatever the screen's scale (the Cairo matrix applies it).
    PangoContext* pangoContext = pango_layout_get_context(layout);
    pango_cairo_context_set_resolution(pangoContext, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pangoContext, options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);

    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, style.family.c_str());
    pango_font_description_set_weight(font, pangoWeight(style.weight));
    const double size = std::max(finiteOrZero(style.pointSize), 1.0);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);

    pango_layout_set_spacing(layout, static_cast<int>(std::lround(std::max(finiteOrZero(style.lineSpacing), 0.0) *
                                                                  PANGO_SCALE)));
    pango_layout_set_alignment(layout, pangoAlignment(style.alignment));
    const bool hasWidth = wrapWidth && std::isfinite(*wrapWidth) && *wrapWidth > 0;
    if (hasWidth) {
        pango_layout_set_width(layout, static_cast<int>(std::lround(*wrapWidth * PANGO_SCALE)));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    if (style.maxLines == 1) {
        pango_layout_set_single_paragraph_mode(layout, TRUE);
    }
    if (style.maxLines > 0 && hasWidth) {
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        pango_layout_set_height(layout, -style.maxLines);
    }
    const std::string valid = validText(text);
    pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));
    return layout;
}

namespace {

guint16 channel(double value) { return static_cast<guint16>(std::lround(std::clamp(finiteOrZero(value), 0.0, 1.0) * 65535)); }

void insert(PangoAttrList* list, PangoAttribute* attribute, std::size_t start, std::size_t end) {
    attribute->start_index = static_cast<guint>(start);
    attribute->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, attribute);
}

// U+FFFC, which the attachments stand on.
constexpr std::string_view objectReplacement = "\xEF\xBF\xBC";

bool holdsAttachmentAt(std::string_view text, std::size_t index) {
    return index + objectReplacement.size() <= text.size() && text.substr(index, objectReplacement.size()) == objectReplacement;
}

}  // namespace

PangoLayout* makeNodeLayout(cairo_t* context, const TextNode& node) {
    const double width = finiteOrZero(node.frame.width);
    PangoLayout* layout = makeLayout(context, node.text, node.style,
                                     width > 0 ? std::optional<double>(width) : std::nullopt);
    if (node.spans.empty() && node.attachments.empty()) {
        return layout;
    }
    // Byte indices refer to the caller's text; they hold only when it was valid UTF-8 (the layout then has it
    // unchanged), so otherwise the extras are left out rather than placed on the wrong characters.
    if (!g_utf8_validate(node.text.data(), static_cast<gssize>(node.text.size()), nullptr)) {
        return layout;
    }
    PangoAttrList* list = pango_attr_list_new();
    for (const TextSpan& span : node.spans) {
        if (span.start >= span.end || span.end > node.text.size()) {
            continue;
        }
        if (span.color) {
            insert(list, pango_attr_foreground_new(channel(span.color->red), channel(span.color->green),
                                                   channel(span.color->blue)),
                   span.start, span.end);
            insert(list, pango_attr_foreground_alpha_new(channel(span.color->alpha)), span.start, span.end);
        }
        if (span.underline) {
            insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), span.start, span.end);
        }
    }
    for (const TextAttachment& attachment : node.attachments) {
        if (!holdsAttachmentAt(node.text, attachment.byteIndex)) {
            continue;
        }
        const double w = std::max(finiteOrZero(attachment.size.width), 0.0);
        const double h = std::max(finiteOrZero(attachment.size.height), 0.0);
        const double descent = finiteOrZero(attachment.descent);
        PangoRectangle rect{0, static_cast<int>(std::lround(-(h - descent) * PANGO_SCALE)),
                            static_cast<int>(std::lround(w * PANGO_SCALE)),
                            static_cast<int>(std::lround(h * PANGO_SCALE))};
        insert(list, pango_attr_shape_new(&rect, &rect), attachment.byteIndex,
               attachment.byteIndex + objectReplacement.size());
    }
    pango_layout_set_attributes(layout, list);
    pango_attr_list_unref(list);
    return layout;
}

std::optional<Point> attachmentOrigin(PangoLayout* layout, const TextAttachment& attachment) {
    const char* text = pango_layout_get_text(layout);
    const std::string_view view(text);
    if (!holdsAttachmentAt(view, attachment.byteIndex)) {
        return std::nullopt;
    }
    const int index = static_cast<int>(attachment.byteIndex);
    PangoRectangle position{};
    pango_layout_index_to_pos(layout, index, &position);
    std::optional<Point> origin;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        if (index >= line->start_index && index < line->start_index + line->length) {
            const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
            const double h = std::max(finiteOrZero(attachment.size.height), 0.0);
            origin = Point{static_cast<double>(position.x) / PANGO_SCALE,
                           baseline + finiteOrZero(attachment.descent) - h};
            break;
        }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return origin;
}

}  // namespace kestrova::drawing::internal
