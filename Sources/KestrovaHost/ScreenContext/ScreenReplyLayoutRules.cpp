// The chat layout rules of the screen-reply capture: where the input box is, which region above it holds the
// conversation, which lines are the chat application's own interface, and who said each line.
#include <algorithm>
#include <array>
#include <string_view>

#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/ScreenContext/ScreenReplyContextCaptureService.h"

namespace kestrova {

namespace {

constexpr std::string_view weWork = "com.tencent.WeWorkMac";
constexpr std::string_view weChat = "com.tencent.xinWeChat";
constexpr std::string_view lark = "com.electron.lark";

// Compares the whole identifier, case included. A missing one matches nothing, so an unknown
// application gets the general rules.
bool is(const std::optional<std::string>& bundleIdentifier, std::string_view identifier) {
    return bundleIdentifier && *bundleIdentifier == identifier;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Drops the spaces inside the text too, so "Q 搜索" becomes "Q搜索". Removing single bytes is harmless
// to UTF-8, where the space byte does not occur inside a multi-byte character.
std::string compact(const std::string& text) {
    std::string result = text::trimmed(text);
    result.erase(std::remove(result.begin(), result.end(), ' '), result.end());
    return result;
}

// a when the value is at most a, b when it is greater than b.
double clampTo(double value, double a, double b) {
    if (value <= a) return a;
    if (value > b) return b;
    return value;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

// Lark is left out on purpose of the rules below: it has its own input inference and joins these
// two in usesReplyColumn.
bool ScreenReplyContextCaptureService::isChatApp(const std::optional<std::string>& bundleIdentifier) {
    return is(bundleIdentifier, weWork) || is(bundleIdentifier, weChat);
}

bool ScreenReplyContextCaptureService::isBrowserApp(const std::optional<std::string>& bundleIdentifier) {
    return is(bundleIdentifier, "com.google.Chrome") || is(bundleIdentifier, "com.microsoft.edgemac") ||
           is(bundleIdentifier, "com.apple.Safari");
}

// For these applications replyRegion keeps to the input box's own column instead of widening
// around it, and capturedLines allows 4 pixels of slack at the left edge.
bool ScreenReplyContextCaptureService::usesReplyColumn(const std::optional<std::string>& bundleIdentifier) {
    return isChatApp(bundleIdentifier) || is(bundleIdentifier, lark) || isBrowserApp(bundleIdentifier);
}

// A marker may stand anywhere in the line, so a placeholder recognised together with neighbouring
// text still counts. A message quoting a marker matches as well, which is why
// inferredInputFrameInWindow also checks the position.
bool ScreenReplyContextCaptureService::isLikelyInputPlaceholder(const std::string& text) {
    const std::string value = text::trimmed(text);
    for (std::string_view marker : {"输入文字", "按住Fn", "使用语音输入", "输入消息", "发送消息"}) {
        if (contains(value, marker)) return true;
    }
    return false;
}

// "Aa" has to be the whole line, since those two letters also occur inside ordinary words; the
// other markers may be part of a longer line.
bool ScreenReplyContextCaptureService::isLikelyLarkInputAnchor(const std::string& text) {
    const std::string value = text::trimmed(text);
    return contains(value, "发送给") || value == "Aa" || contains(value, "新建话题") || contains(value, "回复话题");
}

bool ScreenReplyContextCaptureService::isLikelyChatChromeText(const std::string& text) {
    // Entries match a whole trimmed line: "今天" alone is dropped, "今天开会" stays. Keep the array
    // length equal to the number of entries, because a larger length adds empty ones.
    static const std::array<std::string_view, 34> exact{
        "搜索",       "消息",       "邮件",       "文档",       "日程",   "待办",     "会议",
        "智能文档",   "智能总结",   "工作台",     "通讯录",     "微盘",   "更多",     "昨天",
        "今天",       "Q 搜索",     "草稿",       "回复话题",   "新建话题", "快捷指令", "快捷指令v",
        "最佳实践",   "什么新鲜事", "正在关注",   "帖子",       "显示更多", "订阅",     "文件",
        "话题",       "暂无回复",   "Aa",         "Design Engineers", "Al Leaders", "AI Leaders"};
    // Compared with the output of compact, so an entry written with a space could not match.
    static const std::array<std::string_view, 6> compactExact{"Q搜索", "包云文档", "包云文档＋", "文件＋", "新建话题",
                                                              "回复话题"};
    // Built on the first call and reused, which spares compiling the patterns for every line.
    static const std::array<Regex, 5> patterns{
        Regex(R"(^(AI|Al)\s+Founders\s+#?\s*1\s*of\s*3$)"), Regex(R"(^[×xX]$)"), Regex(R"(^\d+\s*分钟前$)"),
        Regex(R"(^昨天下午\s*\d+:\d+$)"), Regex(R"(^https?://)")};
    const std::string value = text::trimmed(text);
    if (std::find(exact.begin(), exact.end(), value) != exact.end()) return true;
    const std::string squeezed = compact(text);
    if (std::find(compactExact.begin(), compactExact.end(), squeezed) != compactExact.end()) return true;
    if (contains(value, "推广你的回复")) return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const Regex& pattern) { return pattern.matches(value); });
}

// Lark's box is inferred from anchor texts near the bottom of the window. One anchor becomes the
// reference for the left edge, and the frame runs from there to the right and bottom edges of the
// image.
std::optional<ScreenRect> ScreenReplyContextCaptureService::inferredLarkInputFrameInWindow(
    const std::vector<OCRLine>& lines, double imageWidth, double imageHeight) {
    const double W = imageWidth;
    const double H = imageHeight;
    std::vector<const OCRLine*> anchors;
    for (const OCRLine& line : lines) {
        // In a 2000 x 1000 image an anchor must start below y 700 and right of x 500, so the same
        // words higher up or far left are ignored.
        if (isLikelyLarkInputAnchor(line.text) && line.rect.minY() > 0.7 * H && line.rect.minX() > 0.25 * W) {
            anchors.push_back(&line);
        }
    }
    if (anchors.empty()) return std::nullopt;
    std::vector<const OCRLine*> groupA, groupB, groupC;
    for (const OCRLine* anchor : anchors) {
        const std::string value = text::trimmed(anchor->text);
        if (contains(anchor->text, "新建话题")) groupA.push_back(anchor);
        // A reply anchor joins this group only when it starts in the right 45 % of the image. One
        // anchor can belong to several groups.
        if ((contains(anchor->text, "回复话题") || startsWith(value, "Aa")) && anchor->rect.minX() > 0.55 * W) {
            groupB.push_back(anchor);
        }
        if (contains(anchor->text, "发送给")) groupC.push_back(anchor);
    }
    // Needs a non-empty group, which each call below has made sure of. On equal left edges the
    // earlier line wins.
    const auto leftmost = [](const std::vector<const OCRLine*>& group) {
        const OCRLine* chosen = group.front();
        for (const OCRLine* line : group) {
            if (line->rect.minX() < chosen->rect.minX()) chosen = line;
        }
        return chosen;
    };
    const OCRLine* reference = nullptr;
    double factor = 0.35;
    // With both kinds present, the right-hand reply box wins over the new-topic box. Starting so
    // far right it is narrow, hence the lower width limit: at W 2000 and an anchor at x 1500, the
    // margin is 30, left is 1470 and the width 530, which passes 0.18 x 2000 = 360 but would fail
    // 0.35 x 2000 = 700.
    if (!groupA.empty() && !groupB.empty()) {
        reference = leftmost(groupB);
        factor = 0.18;
    } else if (!groupC.empty()) {
        reference = leftmost(groupC);
    } else {
        reference = leftmost(anchors);
    }
    const double margin = clampTo(0.015 * W, 18, 36);
    const double left = std::max(0.0, reference->rect.minX() - margin);
    // The lowest anchor at or right of the left edge sets the top: anchors at 750 and 900 give
    // 900. The start value -1 lies above any anchor accepted earlier.
    double top = -1;
    for (const OCRLine* anchor : anchors) {
        if (anchor->rect.minX() >= left) top = std::max(top, anchor->rect.minY());
    }
    if (top < 0) top = reference->rect.minY();
    const double width = std::max(0.0, W - left);
    // With H 1000 and top 900 the height is 100. The reference's own height is the minimum, for
    // text that reaches the bottom edge.
    const double height = std::max(reference->rect.height, H - top);
    if (width > factor * W && height > 10) return ScreenRect{left, top, width, height};
    return std::nullopt;
}

// Lark has its own inference, and applications other than the two chat apps get no inferred frame.
// For those two, the lowest placeholder line marks the box.
std::optional<ScreenRect> ScreenReplyContextCaptureService::inferredInputFrameInWindow(
    const std::vector<OCRLine>& lines, double imageWidth, double imageHeight,
    const std::optional<std::string>& bundleIdentifier) {
    if (is(bundleIdentifier, lark)) return inferredLarkInputFrameInWindow(lines, imageWidth, imageHeight);
    if (!isChatApp(bundleIdentifier)) return std::nullopt;
    const double W = imageWidth;
    const double H = imageHeight;
    const OCRLine* reference = nullptr;
    for (const OCRLine& line : lines) {
        if (!isLikelyInputPlaceholder(line.text) || !(line.rect.minY() > 0.55 * H)) continue;
        // The strict comparison keeps the earlier line when two placeholders share a top.
        if (!reference || line.rect.minY() > reference->rect.minY()) reference = &line;
    }
    if (!reference) return std::nullopt;
    const double margin = clampTo(0.015 * W, 18, 32);
    const double left = std::max(0.0, reference->rect.minX() - margin);
    // The placeholder covers just the start of the box, so the right edge is pushed out by a
    // quarter of the image. With W 2000, H 1500 and text from x 700 to 900 at y 1300, the frame is
    // x 670 to 1400 and y 1300 to 1500.
    const double right = std::min(W, reference->rect.maxX() + 0.25 * W);
    const double top = reference->rect.minY();
    const double width = std::max(0.0, right - left);
    const double height = std::max(reference->rect.height, H - top);
    if (width > 0.25 * W && height > 10) return ScreenRect{left, top, width, height};
    return std::nullopt;
}

std::optional<ScreenRect> ScreenReplyContextCaptureService::resolvedInputFrameInWindow(
    const std::optional<ScreenRect>& axInputFrame, const std::optional<ScreenRect>& ocrInputFrame,
    const std::optional<std::string>& bundleIdentifier) {
    // For these two applications the recognised text corrects the reported frame. The further
    // right left edge wins, so a reported frame that starts too early does not draw neighbouring
    // columns into the region. Reported x 200 to 1400 at y 1300 and inferred left 670 at y 1280
    // give x 670 to 1400 at y 1280. WeWork is absent here, so its reported frame is used unchanged
    // when there is one.
    if ((is(bundleIdentifier, weChat) || is(bundleIdentifier, lark)) && ocrInputFrame) {
        if (!axInputFrame) return ocrInputFrame;
        const double left = std::max(axInputFrame->minX(), ocrInputFrame->minX());
        // Keeps the width from going negative when the reported frame ends left of the inferred
        // one.
        const double right = std::max(left, axInputFrame->maxX());
        const double top = std::min(axInputFrame->minY(), ocrInputFrame->minY());
        return ScreenRect{left, top, right - left, std::max(axInputFrame->height, ocrInputFrame->height)};
    }
    if (axInputFrame) return axInputFrame;
    return ocrInputFrame;
}

// The region spans from the top of the image to 8 pixels above the input box; the application
// decides how far it reaches sideways.
ScreenRect ScreenReplyContextCaptureService::replyRegion(const ScreenRect& inputFrame, double imageWidth,
                                                         double imageHeight,
                                                         const std::optional<std::string>& bundleIdentifier) {
    const double x0 = inputFrame.minX();
    const double x1 = inputFrame.maxX();
    const double xm = inputFrame.midX();
    const double y0 = inputFrame.minY();
    const double w = inputFrame.width;
    double left = 0;
    double right = 0;
    if (usesReplyColumn(bundleIdentifier)) {
        // Browsers get a margin on the left alone: a box 1000 pixels wide gives 30. The right edge
        // stays that of the box.
        const double margin = isBrowserApp(bundleIdentifier) ? clampTo(0.03 * w, 24, 48) : 0;
        left = std::max(0.0, std::max(0.0, x0) - margin);
        right = x1;
    } else {
        const double margin = clampTo(0.12 * w, 80, 160);
        const double extension = clampTo(0.18 * w, 120, 240);
        const double minimumWidth = std::min(620.0, imageWidth);
        left = std::max(0.0, x0 - margin);
        right = x1 + extension;
        // A narrow box is widened around its centre. With the box at x 800 to 1200 in an image
        // 2000 wide, margin 80 and extension 120 give 720 to 1320, which is 600 wide and below
        // 620, so the region becomes 690 to 1310.
        if (right - left < minimumWidth) {
            left = xm - minimumWidth / 2;
            right = xm + minimumWidth / 2;
        }
    }
    // Clipping follows the centring, so near an image edge the region may end up narrower than the
    // minimum.
    left = std::max(0.0, left);
    right = std::min(imageWidth, right);
    // An input box whose top is at 8 or less gives height 0, and capturedLines then includes
    // nothing.
    return ScreenRect{left, 0, std::max(0.0, right - left), std::max(0.0, std::min(y0 - 8, imageHeight))};
}

bool ScreenReplyContextCaptureService::isLikelyReplyContextNoise(const OCRLine& line, double imageHeight,
                                                                 const std::optional<std::string>& bundleIdentifier) {
    // The general interface texts are noise in every application; the rules after the next check
    // apply to Lark alone.
    if (isLikelyChatChromeText(line.text)) return true;
    if (!is(bundleIdentifier, lark)) return false;
    static const std::array<std::string_view, 15> topNoise{"E",        "••",   "••。", "ot",    "呵。",
                                                           "包云文档", "已云文档", "包云文档＋", "文件", "文件＋",
                                                           "话题",     "竺因", "全因", "因",    "×"};
    static const Regex userName(R"(^[\p{L}\p{N}_-]{2,24}\d{3,4}$)");
    const std::string squeezed = compact(line.text);
    // These short strings could also be real messages, so they count as noise only near the top:
    // above y 160 in an image 1000 pixels high.
    if (line.rect.minY() < 0.16 * imageHeight &&
        std::find(topNoise.begin(), topNoise.end(), squeezed) != topNoise.end()) {
        return true;
    }
    // A tall, narrow box is dropped only if it also reads like a name ending in digits, such as
    // "Anna123". Since spaces were removed, "Anna 123" matches too. The limits are image pixels,
    // not points.
    if (line.rect.height > 52 && line.rect.width < 240) return userName.matches(squeezed);
    return false;
}

std::string ScreenReplyContextCaptureService::speakerLabel(const ScreenRect& box, double imageWidth) {
    // Judged first, against the whole image rather than the region. At a width of 1000, a box from
    // 100 to 850 is "我" by its right edge although its centre is left of the middle; 200 to 600 is
    // "对方"; 480 to 760, with centre 620, is "未知".
    if (box.minX() > 0.5 * imageWidth || box.maxX() > 0.8 * imageWidth) return "我";
    if (box.midX() < 0.6 * imageWidth) return "对方";
    return "未知";
}

// Returns every line in the order given; the rules decide just the included flag, so the record
// and the diagnostic event keep the excluded lines too.
std::vector<ScreenReplyCapturedLine> ScreenReplyContextCaptureService::capturedLines(
    const std::vector<OCRLine>& lines, double imageWidth, double imageHeight,
    const std::optional<std::string>& bundleIdentifier, const std::optional<ScreenRect>& replyRegion,
    const std::optional<std::set<int>>& /*mouseIncludedLineIDs*/) {
    std::vector<ScreenReplyCapturedLine> result;
    const bool chatWithoutRegion = is(bundleIdentifier, weWork) || is(bundleIdentifier, weChat);
    const double tolerance = usesReplyColumn(bundleIdentifier) ? 4 : 0;
    for (const OCRLine& line : lines) {
        const ScreenRect& box = line.rect;
        bool included = false;
        if (!replyRegion) {
            // Without a region, other applications include everything. The two chat apps skip the
            // left 30 % and the top 14 % of the image: at 1000 x 1000 a line must start at x 300
            // and y 140 or beyond.
            included = !chatWithoutRegion || (box.minX() >= 0.3 * imageWidth && box.minY() >= 0.14 * imageHeight &&
                                              !isLikelyReplyContextNoise(line, imageHeight, bundleIdentifier));
        } else {
            const ScreenRect& region = *replyRegion;
            // The comparisons are strict, so a box that merely touches the region does not overlap
            // it, and an empty box or region includes nothing.
            const bool overlaps = box.minX() < region.maxX() && region.minX() < box.maxX() &&
                                  box.minY() < region.maxY() && region.minY() < box.maxY() && !box.isEmpty() &&
                                  !region.isEmpty();
            // A line must start inside the region, so one that runs in from the left is left out.
            // Its centre must also lie above the region's bottom: with the bottom at 1000, a line
            // from 980 to 1010 counts and one from 990 to 1030 does not.
            included = box.minX() >= region.minX() - tolerance && box.minX() <= region.maxX() && overlaps &&
                       box.midY() < region.maxY() && !isLikelyReplyContextNoise(line, imageHeight, bundleIdentifier);
        }
        result.push_back({speakerLabel(box, imageWidth), line.text, line.confidence, box.minX(), box.minY(), box.width,
                          box.height, included});
    }
    return result;
}

} // namespace kestrova
