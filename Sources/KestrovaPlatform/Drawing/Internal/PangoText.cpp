#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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

// Measuring needs a Cairo context too; one tiny surface per thread serves every measurement, released when the
// thread ends.
cairo_t* measuringContext() {
    struct Measuring {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* context = cairo_create(surface);
        Measuring() = default;
        Measuring(const Measuring&) = delete;
        Measuring& operator=(const Measuring&) = delete;
        ~Measuring() {
            cairo_destroy(context);
            cairo_surface_destroy(surface);
        }
    };
    thread_local Measuring measuring;
    return measuring.context;
}

// A Pango context for laying text out on `target`: one unit is one point (72 dots per inch, whatever the screen's
// scale, which the Cairo matrix applies), metrics unhinted.
PangoContext* makeContext(cairo_t* target) {
    PangoContext* context = pango_cairo_create_context(target);
    pango_cairo_context_set_resolution(context, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    return context;
}

// Sets everything of the layout that the style and width decide, the defaults of a new layout included, so a
// layout given another style or width lays out as a new one would.
void applyStyle(PangoLayout* layout, const TextStyle& style, std::optional<double> wrapWidth) {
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
    pango_layout_set_width(layout, hasWidth ? static_cast<int>(std::lround(*wrapWidth * PANGO_SCALE)) : -1);
    pango_layout_set_wrap(layout, hasWidth ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_WORD);
    pango_layout_set_single_paragraph_mode(layout, style.maxLines == 1 ? TRUE : FALSE);
    const bool limited = style.maxLines > 0 && hasWidth;
    pango_layout_set_ellipsize(layout, limited ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    pango_layout_set_height(layout, limited ? -style.maxLines : -1);
}

void setText(PangoLayout* layout, std::string_view text) {
    const std::string valid = validText(text);
    pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));
}

// The text in the style on a new layout of the context.
PangoLayout* styledLayout(PangoContext* context, std::string_view text, const TextStyle& style,
                          std::optional<double> wrapWidth) {
    PangoLayout* layout = pango_layout_new(context);
    applyStyle(layout, style, wrapWidth);
    setText(layout, text);
    return layout;
}

}  // namespace

PangoLayout* makeLayout(cairo_t* context, std::string_view text, const TextStyle& style,
                        std::optional<double> wrapWidth) {
    PangoContext* pangoContext = makeContext(context != nullptr ? context : measuringContext());
    PangoLayout* layout = styledLayout(pangoContext, text, style, wrapWidth);
    g_object_unref(pangoContext);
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

std::optional<double> wrapWidthOf(const TextNode& node) {
    const double width = finiteOrZero(node.frame.width);
    return width > 0 ? std::optional<double>(width) : std::nullopt;
}

// The node's spans and attachments as Pango attributes; none when it has none.
PangoAttrList* nodeAttributes(const TextNode& node) {
    if (node.spans.empty() && node.attachments.empty()) {
        return nullptr;
    }
    // Byte indices refer to the caller's text; they hold only when it was valid UTF-8 (the layout then has it
    // unchanged), so otherwise the extras are left out rather than placed on the wrong characters.
    if (!g_utf8_validate(node.text.data(), static_cast<gssize>(node.text.size()), nullptr)) {
        return nullptr;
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
    return list;
}

void setAttributes(PangoLayout* layout, PangoAttrList* list) {
    pango_layout_set_attributes(layout, list);
    if (list != nullptr) pango_attr_list_unref(list);
}

// The node's text on a new layout of the context, with its spans and attachments.
PangoLayout* nodeLayout(PangoContext* context, const TextNode& node) {
    PangoLayout* layout = styledLayout(context, node.text, node.style, wrapWidthOf(node));
    if (PangoAttrList* list = nodeAttributes(node)) setAttributes(layout, list);
    return layout;
}

// The layout of `before` given `node`'s text, style, width, spans and attachments instead: it then lays out as a new
// layout of its context would.
void renewNodeLayout(PangoLayout* layout, const TextNode& before, const TextNode& node) {
    if (!(before.style == node.style) || wrapWidthOf(before) != wrapWidthOf(node)) {
        applyStyle(layout, node.style, wrapWidthOf(node));
    }
    setText(layout, node.text);
    setAttributes(layout, nodeAttributes(node));
}

}  // namespace

PangoLayout* makeNodeLayout(cairo_t* context, const TextNode& node) {
    PangoContext* pangoContext = makeContext(context != nullptr ? context : measuringContext());
    PangoLayout* layout = nodeLayout(pangoContext, node);
    g_object_unref(pangoContext);
    return layout;
}

namespace {

// Enough for a frame's texts and the last frame's, at one or two scales; the least recently used goes first.
class KeptLayouts {
public:
    static constexpr std::size_t maximumKept = keptLayoutsPerThread;

    KeptLayouts() = default;
    KeptLayouts(const KeptLayouts&) = delete;
    KeptLayouts& operator=(const KeptLayouts&) = delete;
    ~KeptLayouts() {
        for (const Entry& entry : entries_) g_object_unref(entry.layout);
        for (const Context& context : contexts_) g_object_unref(context.context);
    }

    PangoLayout* layoutFor(const TextNode& node, const LinearTransform& linear) {
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->linear == linear && laysOutAlike(entry->node, node)) {
                // Most recently used last.
                std::rotate(entry, entry + 1, entries_.end());
                return static_cast<PangoLayout*>(g_object_ref(entries_.back().layout));
            }
        }
        PangoContext* context = contextFor(linear);
        PangoLayout* layout = nullptr;
        if (entries_.size() >= maximumKept) {
            // The least recently used layout, when nothing else holds it and it lays out on this context, takes the
            // new text: a transcript that scrambles changes its text a few times a second, and a new layout each
            // time (and the old one's release) costs more than the text's new lines.
            Entry& oldest = entries_.front();
            if (G_OBJECT(oldest.layout)->ref_count == 1 && pango_layout_get_context(oldest.layout) == context) {
                layout = oldest.layout;
                renewNodeLayout(layout, oldest.node, node);
            } else {
                g_object_unref(oldest.layout);
            }
            entries_.erase(entries_.begin());
        }
        if (layout == nullptr) layout = nodeLayout(context, node);
        entries_.push_back({node, linear, static_cast<PangoLayout*>(g_object_ref(layout))});
        return layout;
    }

private:
    struct Entry {
        TextNode node;
        LinearTransform linear;
        PangoLayout* layout;
    };
    struct Context {
        LinearTransform linear;
        PangoContext* context;
    };

    // The layouts made here share one context for each transformation, set up once and never changed (a change
    // would lay every layout of it out again): a context per layout cost a font map context and its options
    // every time a text changed. A context lives on in the layouts made with it.
    PangoContext* contextFor(const LinearTransform& linear) {
        for (const Context& context : contexts_) {
            if (context.linear == linear) return context.context;
        }
        if (contexts_.size() >= maximumContexts) {
            g_object_unref(contexts_.front().context);
            contexts_.erase(contexts_.begin());
        }
        cairo_t* target = measuringContext();
        const cairo_matrix_t matrix{linear[0], linear[1], linear[2], linear[3], 0, 0};
        cairo_set_matrix(target, &matrix);
        contexts_.push_back({linear, makeContext(target)});
        cairo_identity_matrix(target);
        return contexts_.back().context;
    }

    static constexpr std::size_t maximumContexts = 4;
    std::vector<Entry> entries_;
    std::vector<Context> contexts_;
};

}  // namespace

PangoLayout* keptNodeLayout(const TextNode& node, const LinearTransform& linear) {
    thread_local KeptLayouts kept;
    return kept.layoutFor(node, linear);
}

namespace {

// One line of a layout as it is drawn: its glyph runs, and where it lies (layout units, from the layout's top-left).
struct DrawnLine {
    PangoLayoutLine* line = nullptr;
    PangoRectangle ink{};
    PangoRectangle logical{};
    int baseline = 0;
};

std::vector<DrawnLine> drawnLines(PangoLayout* layout) {
    std::vector<DrawnLine> lines;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        DrawnLine line;
        line.line = pango_layout_iter_get_line_readonly(iter);
        pango_layout_iter_get_line_extents(iter, &line.ink, &line.logical);
        line.baseline = pango_layout_iter_get_baseline(iter);
        lines.push_back(line);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return lines;
}

bool sameRectangle(const PangoRectangle& a, const PangoRectangle& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Colours, underlines and attachment boxes of a run.
bool sameAttributes(GSList* a, GSList* b) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (!pango_attribute_equal(static_cast<PangoAttribute*>(a->data), static_cast<PangoAttribute*>(b->data))) {
            return false;
        }
    }
    return a == nullptr && b == nullptr;
}

bool sameRun(const PangoGlyphItem& a, const PangoGlyphItem& b) {
    if (a.item->analysis.font != b.item->analysis.font || a.item->analysis.level != b.item->analysis.level ||
        a.y_offset != b.y_offset || a.start_x_offset != b.start_x_offset || a.end_x_offset != b.end_x_offset ||
        a.glyphs->num_glyphs != b.glyphs->num_glyphs || !sameAttributes(a.item->analysis.extra_attrs, b.item->analysis.extra_attrs)) {
        return false;
    }
    for (int i = 0; i < a.glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo& x = a.glyphs->glyphs[i];
        const PangoGlyphInfo& y = b.glyphs->glyphs[i];
        if (x.glyph != y.glyph || x.geometry.width != y.geometry.width || x.geometry.x_offset != y.geometry.x_offset ||
            x.geometry.y_offset != y.geometry.y_offset) {
            return false;
        }
    }
    return true;
}

// The attachments standing in a line, by their place in it.
std::vector<const TextAttachment*> attachmentsIn(const TextNode& node, const PangoLayoutLine& line) {
    std::vector<const TextAttachment*> found;
    for (const TextAttachment& attachment : node.attachments) {
        const auto start = static_cast<std::size_t>(line.start_index);
        if (attachment.byteIndex >= start && attachment.byteIndex < start + static_cast<std::size_t>(line.length)) {
            found.push_back(&attachment);
        }
    }
    return found;
}

bool drawnAlike(const TextNode& nodeA, const DrawnLine& a, const TextNode& nodeB, const DrawnLine& b) {
    if (a.baseline != b.baseline || !sameRectangle(a.ink, b.ink) || !sameRectangle(a.logical, b.logical)) {
        return false;
    }
    GSList* runA = a.line->runs;
    GSList* runB = b.line->runs;
    for (; runA != nullptr && runB != nullptr; runA = runA->next, runB = runB->next) {
        if (!sameRun(*static_cast<PangoGlyphItem*>(runA->data), *static_cast<PangoGlyphItem*>(runB->data))) {
            return false;
        }
    }
    if (runA != nullptr || runB != nullptr) return false;
    const std::vector<const TextAttachment*> inA = attachmentsIn(nodeA, *a.line);
    const std::vector<const TextAttachment*> inB = attachmentsIn(nodeB, *b.line);
    return std::equal(inA.begin(), inA.end(), inB.begin(), inB.end(),
                      [&](const TextAttachment* x, const TextAttachment* y) {
                          return x->byteIndex - static_cast<std::size_t>(a.line->start_index) ==
                                     y->byteIndex - static_cast<std::size_t>(b.line->start_index) &&
                                 x->size == y->size && x->descent == y->descent && x->image == y->image;
                      });
}

PangoRectangle unite(const PangoRectangle& a, const PangoRectangle& b) {
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    return {left, top, std::max(a.x + a.width, b.x + b.width) - left, std::max(a.y + a.height, b.y + b.height) - top};
}

}  // namespace

LineChanges changedLines(const TextNode& before, const TextNode& after, const LinearTransform& linear) {
    if (!(before.style == after.style) || !(before.frame == after.frame) ||
        !g_utf8_validate(before.text.data(), static_cast<gssize>(before.text.size()), nullptr) ||
        !g_utf8_validate(after.text.data(), static_cast<gssize>(after.text.size()), nullptr)) {
        return {};
    }
    // Empty text draws nothing at all.
    std::vector<DrawnLine> linesBefore;
    std::vector<DrawnLine> linesAfter;
    PangoLayout* layoutBefore = before.text.empty() ? nullptr : keptNodeLayout(before, linear);
    PangoLayout* layoutAfter = after.text.empty() ? nullptr : keptNodeLayout(after, linear);
    if (layoutBefore != nullptr) linesBefore = drawnLines(layoutBefore);
    if (layoutAfter != nullptr) linesAfter = drawnLines(layoutAfter);

    PangoRectangle changed{};
    PangoRectangle everyLine{};
    std::vector<PangoRectangle> alikeLines;
    for (std::size_t i = 0; i < std::max(linesBefore.size(), linesAfter.size()); ++i) {
        const DrawnLine* was = i < linesBefore.size() ? &linesBefore[i] : nullptr;
        const DrawnLine* is = i < linesAfter.size() ? &linesAfter[i] : nullptr;
        const bool alike = was && is && drawnAlike(before, *was, after, *is);
        // Only the ink is drawn (the attachments' boxes and underlines are part of it).
        for (const DrawnLine* line : {was, is}) {
            if (line == nullptr) continue;
            everyLine = unite(everyLine, unite(line->ink, line->logical));
            if (!alike) changed = unite(changed, line->ink);
        }
        if (alike) alikeLines.push_back(is->ink);
    }
    if (layoutBefore != nullptr) g_object_unref(layoutBefore);
    if (layoutAfter != nullptr) g_object_unref(layoutAfter);
    if (changed.width <= 0 || changed.height <= 0) return {true, std::nullopt};

    // Cairo bounds a run of glyphs cut by the clip to the glyphs' extents, and a glyph's antialiased edge can lie
    // a pixel beyond them: drawn again within a box that cuts it, a line could lose pixels it draws when drawn
    // whole. So a line that stays but comes within a couple of device pixels of the box is taken in whole, and
    // the box spans every line's width.
    const double pixelsPerPoint = std::max(std::abs(finiteOrZero(linear[3])), 1e-3);
    const int near = static_cast<int>(std::ceil(4 * PANGO_SCALE / pixelsPerPoint));
    for (bool grew = true; grew;) {
        grew = false;
        for (const PangoRectangle& line : alikeLines) {
            const bool reaches = line.y - near < changed.y + changed.height && line.y + line.height + near > changed.y;
            if (!reaches) continue;
            const PangoRectangle united = unite(changed, line);
            if (!sameRectangle(united, changed)) {
                changed = united;
                grew = true;
            }
        }
    }
    changed.x = everyLine.x;
    changed.width = everyLine.width;
    const double scale = PANGO_SCALE;
    return {true, Rect{finiteOrZero(after.frame.x) + changed.x / scale, finiteOrZero(after.frame.y) + changed.y / scale,
                       changed.width / scale, changed.height / scale}};
}

std::vector<std::optional<Point>> attachmentOrigins(PangoLayout* layout, const std::vector<TextAttachment>& attachments) {
    std::vector<std::optional<Point>> origins(attachments.size());
    if (attachments.empty()) return origins;
    const std::string_view text(pango_layout_get_text(layout));
    // One walk over the lines places every attachment standing in one, as finding each on its own would (the
    // line's logical left plus the index's place in the line, as Pango gives a position), instead of a walk per
    // attachment.
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle logical{};
        bool measured = false;
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            const TextAttachment& attachment = attachments[i];
            const std::size_t start = static_cast<std::size_t>(line->start_index);
            if (attachment.byteIndex < start || attachment.byteIndex >= start + static_cast<std::size_t>(line->length) ||
                !holdsAttachmentAt(text, attachment.byteIndex)) {
                continue;
            }
            if (!measured) {
                pango_layout_iter_get_line_extents(iter, nullptr, &logical);
                measured = true;
            }
            int x = 0;
            pango_layout_line_index_to_x(line, static_cast<int>(attachment.byteIndex), FALSE, &x);
            const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
            const double h = std::max(finiteOrZero(attachment.size.height), 0.0);
            origins[i] = Point{static_cast<double>(logical.x + x) / PANGO_SCALE,
                               baseline + finiteOrZero(attachment.descent) - h};
        }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return origins;
}

}  // namespace kestrova::drawing::internal
