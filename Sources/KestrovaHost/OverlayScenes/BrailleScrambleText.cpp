/*
 * Turns a scramble frame into one text node in which braille tokens become inline images. body()
 * picks the transcript style and lets make() walk the tokens; make() sizes a cell from the
 * measured source character and the font's line height, then fetches its picture from the image
 * cache. That cache is shared by the whole process and guarded by a mutex, while the table of
 * measured widths has no lock and relies on the main-thread rule. intrinsicHeight() lays out the
 * same node that body() returns, so measured and drawn heights come from one path.
 */
#include "KestrovaHost/OverlayScenes/BrailleScrambleText.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

using namespace drawing;

namespace {

// Guards the map behind cacheStorage(). It is not recursive: image() holds it while it draws, so
// nothing called from there may come back to image() or count().
std::mutex& cacheMutex() {
    static std::mutex mutex;
    return mutex;
}

// The cells are told apart by what their key string holds: grid, pattern and the size in rounded tenths. Looking
// them up by those values builds no string for every cell of every frame.
struct CellKey {
    TranscriptScrambleGrid grid;
    std::uint16_t pattern;
    long long width;
    long long height;
    bool operator==(const CellKey&) const = default;
};

// Must mix the same four fields that operator== compares. The pattern fills the low 16 bits and
// the grid is shifted above them, so the two do not overlap before they are added to the size
// hash.
struct CellKeyHash {
    std::size_t operator()(const CellKey& key) const {
        std::size_t hash = std::hash<long long>()(key.width);
        hash = hash * 31 + std::hash<long long>()(key.height);
        return hash * 31 + (static_cast<std::size_t>(key.grid) << 16 | key.pattern);
    }
};

// Callers must hold cacheMutex() while they use the returned reference. The map is allocated once
// and not deleted, so no static destructor tears it down at exit while something may still ask for
// an image. Nothing here evicts entries: the map grows with the number of distinct cells.
std::unordered_map<CellKey, std::shared_ptr<const Image>, CellKeyHash>& cacheStorage() {
    static auto* storage = new std::unordered_map<CellKey, std::shared_ptr<const Image>, CellKeyHash>();
    return *storage;
}

long long roundedTenths(double value) {
    return static_cast<long long>(std::round(drawing::finiteOrZero(value))) * 10;
}

// Widths of single characters in a font, measured once: a scramble frame at 60 Hz asks for the same few. The
// lookup reuses one key buffer, so a width already known costs no allocation.
double characterWidth(const std::string& character, const TextStyle& font) {
    static std::unordered_map<std::string, double> widths;
    static std::string key;
    // clear() drops the text but in practice keeps the buffer, which is what makes the reuse pay.
    // The zero bytes separate the variable-length parts, so character "a" with family "bc" cannot
    // give the same key as "ab" with "c".
    key.clear();
    key.append(character).push_back('\0');
    key.append(font.family).push_back('\0');
    key.append(reinterpret_cast<const char*>(&font.pointSize), sizeof font.pointSize);
    key.push_back(static_cast<char>(font.weight));
    if (const auto found = widths.find(key); found != widths.end()) return found->second;
    // Copies just the fields that are in the key. Colour, line spacing and line limit are left at
    // their defaults, so a cached width cannot depend on something the key does not tell apart.
    TextStyle plain;
    plain.pointSize = font.pointSize;
    plain.weight = font.weight;
    plain.family = font.family;
    const double width = measureText(character, plain).width;
    widths.emplace(key, width);
    return width;
}

constexpr const char* objectReplacement = "\xEF\xBF\xBC";

} // namespace

std::string BrailleScrambleImageCache::key(std::uint16_t pattern, TranscriptScrambleGrid grid, double width,
                                           double height) {
    return std::string(rawValue(grid)) + "-" + std::to_string(pattern) + "-" + std::to_string(roundedTenths(width)) +
           "-" + std::to_string(roundedTenths(height));
}

std::shared_ptr<const Image> BrailleScrambleImageCache::image(std::uint16_t pattern, TranscriptScrambleGrid grid,
                                                              double width, double height, Color color) {
    const CellKey cacheKey{grid, pattern, roundedTenths(width), roundedTenths(height)};
    // Held through lookup, drawing and insertion, so two callers asking for the same new cell
    // cannot both draw it.
    std::lock_guard lock(cacheMutex());
    auto& storage = cacheStorage();
    if (const auto found = storage.find(cacheKey); found != storage.end()) return found->second;

    const double w = std::max(drawing::finiteOrZero(width), 0.0);
    const double h = std::max(drawing::finiteOrZero(height), 0.0);
    auto image = std::make_shared<Image>(Size{w, h}, imageScale);
    const bool chinese = grid == TranscriptScrambleGrid::chinese3x3;
    const int columns = chinese ? 3 : 2;
    const double xs3[] = {0.18, 0.5, 0.82};
    const double xs2[] = {0.22, 0.78};
    // Rows from the top: the cell's dot centres lie at 0.8, 0.5 and 0.2 of its height measured upwards.
    const double ys[] = {0.2, 0.5, 0.8};
    // Dots grow with the cell's height up to 3 points: a cell 18 high gets 2.52, one 22 high would
    // get 3.08 and is held at 3.
    const double diameter = std::min(0.14 * h, 3.0);
    GroupNode dots;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < columns; ++column) {
            // Bits run row by row from the top left, not in braille dot order. With two columns,
            // row 1 column 0 is bit 2; with three columns the same place is bit 3. Hence one
            // pattern means different dots in the two grids, and the grid belongs in the key.
            const int bit = columns * row + column;
            if ((pattern >> bit & 1U) == 0) continue;
            const double cx = (chinese ? xs3[column] : xs2[column]) * w;
            const double cy = ys[row] * h;
            dots.children.push_back(
                FillNode{Shape::ellipse({cx - diameter / 2, cy - diameter / 2, diameter, diameter}), color});
        }
    }
    render(dots, *image);
    storage.emplace(cacheKey, image);
    return image;
}

std::size_t BrailleScrambleImageCache::count() {
    std::lock_guard lock(cacheMutex());
    return cacheStorage().size();
}

// Both candidates are rounded up, so the result is a whole number of points. At 13 points with
// ascent 12.1 and descent 3.2 they are 16 and 15, giving 16.
double BrailleScrambleAttributedStringBuilder::lineHeight(const TextStyle& font) {
    const FontMetrics metrics = fontMetrics(font);
    return std::max(std::ceil(metrics.ascent + metrics.descent), std::ceil(font.pointSize + 2));
}

TextNode BrailleScrambleAttributedStringBuilder::make(const TranscriptScrambleFrame& frame, const TextStyle& font,
                                                      Color color, double lineSpacing) {
    TextNode node;
    node.style = font;
    node.style.color = color;
    node.style.lineSpacing = lineSpacing;
    node.style.maxLines = 0;
    // Most characters take at most four bytes; an attachment's stand-in takes three.
    node.text.reserve(4 * frame.tokens.size());
    node.attachments.reserve(static_cast<std::size_t>(
        std::count_if(frame.tokens.begin(), frame.tokens.end(), [](const auto& token) { return !token.isText(); })));
    // Filled at the first braille token and reused for the rest, so a frame that is plain text
    // throughout asks for no font metrics.
    std::optional<double> height;
    std::optional<double> descent;
    for (const TranscriptScrambleToken& token : frame.tokens) {
        if (token.isText()) {
            node.text += token.character();
            continue;
        }
        if (!height) {
            height = lineHeight(font);
            descent = fontMetrics(font).descent;
        }
        const std::string measured = token.sourceCharacter().value_or(referencePlaceholder);
        // Rounded up to whole points, and at least 1 so that a character measuring zero still gets
        // a cell with some width.
        const double width = std::max(std::ceil(characterWidth(measured, font)), 1.0);
        TextAttachment attachment;
        attachment.byteIndex = node.text.size();
        attachment.size = {width, *height};
        attachment.descent = *descent;
        attachment.image = BrailleScrambleImageCache::image(token.pattern().value_or(0),
                                                            token.grid().value_or(TranscriptScrambleGrid::english2x3),
                                                            width, *height, color);
        node.attachments.push_back(std::move(attachment));
        node.text += objectReplacement;
    }
    return node;
}

TextStyle transcriptTextStyle(double fontSize) {
    TextStyle style;
    style.pointSize = fontSize;
    style.weight = FontWeight::medium;
    style.color = Color::white(0.94);
    style.lineSpacing = 2;
    return style;
}

BrailleScrambleTextRepresentable::BrailleScrambleTextRepresentable(TranscriptScrambleFrame frame, double fontSize)
    : frame_(std::move(frame)), fontSize_(fontSize) {}

TextStyle BrailleScrambleTextRepresentable::font() const { return transcriptTextStyle(fontSize_); }

TextNode BrailleScrambleTextRepresentable::body(Point origin, double width) const {
    return body(frame_, fontSize_, origin, width);
}

TextNode BrailleScrambleTextRepresentable::body(const TranscriptScrambleFrame& frame, double fontSize, Point origin,
                                                double width) {
    const TextStyle style = transcriptTextStyle(fontSize);
    TextNode node = BrailleScrambleAttributedStringBuilder::make(frame, style, style.color, 2);
    // make() leaves the frame unset, so the origin and wrap width are filled in here. The width is
    // kept at 1 point or more; the height stays 0, and callers that need it measure the node as
    // intrinsicHeight() does.
    node.frame = {origin.x, origin.y, std::max(drawing::finiteOrZero(width), 1.0), 0};
    return node;
}

double BrailleScrambleTextRepresentable::intrinsicHeight(double width) const {
    const double minimumLineHeight = BrailleScrambleAttributedStringBuilder::lineHeight(font());
    // The origin does not matter for measuring, so zero is passed. A frame without tokens still
    // yields the height of one line.
    return std::max(minimumLineHeight, std::ceil(measureTextNode(body({0, 0}, width)).height));
}

} // namespace kestrova
