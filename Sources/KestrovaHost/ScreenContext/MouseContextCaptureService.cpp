/*
 * Turns a screen rectangle into recognised text lines with positions. capture drives the rest: it
 * clips the rectangle, converts it to Quartz coordinates for the still image, has recognizeText
 * turn the image into lines in global screen points, and fills the diagnostic event and the
 * returned context from those lines. The geometry steps are static and keep no state. capture
 * still reads platform_ after suspending, so the service must outlive a running capture. Each
 * error it throws itself comes before the event is logged.
 */
#include "KestrovaHost/ScreenContext/MouseContextCaptureService.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/ScreenContext/Internal/CaptureSupport.h"
#include "KestrovaHost/ScreenContext/Internal/RegionGeometry.h"
#include "KestrovaHost/ScreenContext/Internal/ScreenContextAwaits.h"
#include "KestrovaHost/ScreenContext/ScreenCaptureShim.h"

namespace kestrova {

using screencontext::diagnosticRect;

namespace {

// Takes the first match in list order, not the largest overlap, so a rectangle spanning two
// screens belongs to whichever is listed first. The pointer refers into `screens` and is good only
// while that vector is unchanged.
const ScreenInfo* screenFor(const ScreenRect& rect, const std::vector<ScreenInfo>& screens) {
    for (const ScreenInfo& screen : screens) {
        if (screen.frame.intersects(rect) || screen.frame.contains({rect.midX(), rect.midY()})) return &screen;
    }
    return nullptr;
}

} // namespace

MouseContextCaptureService::MouseContextCaptureService(ScreenContextCapturePlatform platform)
    : platform_(std::move(platform)) {}

void MouseContextCaptureService::prepareTextRecognition() {
    if (platform_.textRecognizer) platform_.textRecognizer->prepare(screencontext::screenTextRequest());
}

// Standardises before the lookup, so the screen tests see no negative sides. When no screen
// matches or the intersection yields nothing, the rectangle comes back unclipped, so a caller
// cannot assume that the result lies on a screen.
ScreenRect MouseContextCaptureService::validScreenRegion(const ScreenRect& region,
                                                         const std::vector<ScreenInfo>& screens) {
    const ScreenRect rect = screencontext::standardized(finiteRect(region));
    const ScreenInfo* screen = screenFor(rect, screens);
    if (!screen) return rect;
    return screencontext::intersection(rect, screen->frame).value_or(rect);
}

QuartzRect MouseContextCaptureService::quartzRect(const ScreenRect& appKitRect, const std::vector<ScreenInfo>& screens) {
    if (screens.empty()) return appKitRect;
    // Quartz's origin is the primary screen's top-left corner, so every screen flips about the primary's top edge.
    const ScreenRect& primary = screens.front().frame;
    // With a primary screen of {0, 0, 1440, 900}, a rectangle at y 100 and 50 high has its top
    // edge at 150 and lands at Quartz y 0 + 900 - 150 = 750.
    return {appKitRect.minX(), primary.minY() + primary.maxY() - appKitRect.maxY(), appKitRect.width,
            appKitRect.height};
}

std::vector<MouseContextCaptureService::OCRLine> MouseContextCaptureService::linesFromObservations(
    const std::vector<RecognizedTextObservation>& observations, double imageWidth, double imageHeight,
    const ScreenRect& region) {
    std::vector<OCRLine> lines;
    // Region points per image pixel, for instance 400 / 800 = 0.5; the floor of 1 keeps a zero
    // image size from dividing by zero.
    const double scaleX = region.width / std::max(imageWidth, 1.0);
    const double scaleY = region.height / std::max(imageHeight, 1.0);
    for (std::size_t index = 0; index < observations.size(); ++index) {
        const RecognizedTextObservation& observation = observations[index];
        if (observation.topCandidates.empty()) continue;
        const RecognizedTextCandidate& candidate = observation.topCandidates.front();
        std::string text = text::trimmed(candidate.string);
        if (text.empty()) continue;
        const NormalizedRect& box = observation.boundingBox;
        // Boxes are fractions of the image measured from its bottom, so y is flipped to count
        // pixels down from the top. In an 800 by 200 image the box {0.25, 0.6, 0.5, 0.2} becomes
        // {200, 40, 400, 40}.
        const ScreenRect pixels{box.x * imageWidth, (1 - (box.y + box.height)) * imageHeight, box.width * imageWidth,
                                box.height * imageHeight};
        // Flips back to y up: the largest pixel y is the box's lower edge, so it is taken off the
        // region's top. In the region {100, 200, 400, 100} those pixels become {200, 300 - 0.5 *
        // 80 = 260, 200, 20}.
        const ScreenRect inScreen{region.minX() + scaleX * pixels.minX(), region.maxY() - scaleY * pixels.maxY(),
                                  scaleX * pixels.width, scaleY * pixels.height};
        // The negated comparison drops a NaN confidence too.
        if (!(candidate.confidence >= 0.2f)) continue;
        // The id is the observation's position before filtering and sorting, so ids are unique but
        // can have gaps and need not follow the order of the lines.
        lines.push_back({static_cast<int>(index), std::move(text), inScreen, candidate.confidence});
    }
    sortIntoReadingOrder(lines);
    return lines;
}

void MouseContextCaptureService::sortIntoReadingOrder(std::vector<OCRLine>& lines) {
    const auto comesFirst = [](const OCRLine& a, const OCRLine& b) {
        const double ay = a.rectInScreen.midY();
        const double by = b.rectInScreen.midY();
        // Treating centres within 8 points as one row is not transitive: of centres at 100, 94 and
        // 88, neighbours tie on height but the outer two do not. std::sort requires a consistent
        // ordering, so this predicate must not be given to it.
        if (std::abs(ay - by) > 8) return ay > by;
        return a.rectInScreen.minX() < b.rectInScreen.minX();
    };
    screencontext::sortIntoReadingOrder(lines, comesFirst);
}

std::vector<ScreenReplyCapturedLine> MouseContextCaptureService::capturedLines(const std::vector<OCRLine>& lines,
                                                                               const std::set<int>& includedLineIDs) {
    std::vector<ScreenReplyCapturedLine> result;
    for (const OCRLine& line : lines) {
        const ScreenRect& box = line.rectInScreen;
        result.push_back({"屏幕", line.text, line.confidence, box.minX(), box.minY(), box.width, box.height,
                          includedLineIDs.contains(line.id)});
    }
    return result;
}

Task<MouseContextCaptureService::OCRResult> MouseContextCaptureService::recognizeText(
    std::shared_ptr<const drawing::Image> image, ScreenRect screenRegion) {
    const Clock& clock = screencontext::clockOf(platform_);
    const double start = clock.uptime();
    // The size is read here because the image pointer is moved into the recognition below.
    const double width = image->pixelWidth();
    const double height = image->pixelHeight();
    auto recognition = screencontext::recognize(platform_.textRecognizer, std::move(image),
                                                screencontext::screenTextRequest());
    const auto observations = co_await std::move(recognition);
    co_return OCRResult{linesFromObservations(observations, width, height, screenRegion),
                        screencontext::millisecondsSince(clock, start)};
}

Task<ScreenReplyCapturedContext> MouseContextCaptureService::capture(
    ScreenRect screenRegion, std::optional<std::string> appName, std::optional<std::string> bundleIdentifier,
    std::optional<std::int64_t> excludingWindowNumber, std::optional<std::string> interactionMode,
    std::string successEventName, std::string contextSource) {
    using Error = ScreenReplyCaptureError;
    if (!screencontext::hasScreenRecordingAccess(platform_)) throw Error(Error::Case::screenRecordingPermissionRequired);
    const std::vector<ScreenInfo> screens = screencontext::screensOf(platform_);
    const ScreenRect region = validScreenRegion(screenRegion, screens);
    // Measured after clipping: with a single screen starting at x 0, a rectangle 200 wide at x
    // -195 keeps only 5 points and is rejected. A side of exactly 8 is rejected as well.
    if (region.width <= 8 || region.height <= 8) throw Error(Error::Case::noMouseRegionText);

    const std::string captureID = crypto::makeUUID();
    const Clock& clock = screencontext::clockOf(platform_);
    const double captureStart = clock.uptime();
    auto taking =
        ScreenCaptureShim::captureRegion(*platform_.screenCapture, quartzRect(region, screens), excludingWindowNumber);
    const std::shared_ptr<const drawing::Image> image = co_await std::move(taking);
    if (!image) throw Error(Error::Case::captureFailed);
    const double captureDurationMs = screencontext::millisecondsSince(clock, captureStart);

    // Started apart from the await: g++ 12 mishandles temporaries inside a co_await expression.
    auto recognition = recognizeText(image, region);
    const OCRResult ocr = co_await std::move(recognition);
    const auto& lines = ocr.lines;
    const double ocrDurationMs = ocr.durationMs;
    // Checked ahead of everything that follows recognition, so a cancelled task ends with neither
    // a noRecognizedText error nor a logged event.
    if (co_await isCurrentTaskCancelled()) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (lines.empty()) throw Error(Error::Case::noRecognizedText);

    std::set<int> includedIDs;
    // Every line's id goes in, so all lines are flagged as included and the filter below passes
    // each of them.
    for (const OCRLine& line : lines) includedIDs.insert(line.id);
    auto captured = capturedLines(lines, includedIDs);
    std::vector<ScreenReplyCapturedLine> included;
    std::string visibleText;
    for (const auto& line : captured) {
        if (!line.includedInReplyContext) continue;
        // `included` still lacks the current line here, so the separator falls between lines and
        // not before the first.
        if (!included.empty()) visibleText += "\n";
        visibleText += line.text;
        included.push_back(line);
    }
    const std::string messages = structuredMessages(included);
    if (text::trimmed(visibleText).empty()) throw Error(Error::Case::noRecognizedText);

    const ScreenPoint centre{region.midX(), region.midY()};
    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(clock.now());
    event.captureID = captureID;
    event.event = successEventName;
    event.interactionMode = interactionMode;
    event.captureMode = std::string(rawValue(ScreenReplyCaptureMode::mouseRegion));
    // The names and the visible text are copied into the event, because the originals are moved
    // into the returned context further down.
    event.appName = appName;
    event.bundleIdentifier = bundleIdentifier;
    event.imageWidth = image->pixelWidth();
    event.imageHeight = image->pixelHeight();
    event.mouseScreenLocation = ScreenReplyDiagnosticPoint{centre.x, centre.y};
    event.ocrCropRegion = diagnosticRect(region);
    event.mouseRegion = diagnosticRect(region);
    event.mouseRegionInScreen = diagnosticRect(region);
    event.screenCaptureRegion = diagnosticRect(region);
    event.captureDurationMs = captureDurationMs;
    event.ocrDurationMs = ocrDurationMs;
    event.lineCount = static_cast<std::int64_t>(lines.size());
    event.visibleTextCharacters = static_cast<std::int64_t>(text::graphemeCount(visibleText));
    event.structuredMessagesCharacters = static_cast<std::int64_t>(text::graphemeCount(messages));
    event.visibleText = visibleText;
    event.structuredMessages = messages;
    event.lines = captured;
    event.contextSource = contextSource;
    // Applied once the text fields are filled and before the event is moved to the logger, so no
    // field is set after the rule has run.
    event.applyPlaintextRule(screencontext::plaintextDiagnosticsAllowed(platform_));
    auto handOver = screencontext::logAndWait(screencontext::loggerOf(platform_), std::move(event));
    co_await std::move(handOver);

    ScreenReplyCapturedContext context;
    context.captureMode = ScreenReplyCaptureMode::mouseRegion;
    context.captureID = captureID;
    context.appName = std::move(appName);
    context.bundleIdentifier = std::move(bundleIdentifier);
    context.visibleText = std::move(visibleText);
    context.structuredMessages = messages;
    context.lineCount = static_cast<int>(lines.size());
    context.lines = std::move(captured);
    // The anchor is a point, the centre of the clipped region, written as a rectangle without
    // size.
    context.mouseAnchorRectInScreen = ScreenRect{centre.x, centre.y, 0, 0};
    context.mouseRegionInScreen = region;
    co_return context;
}

} // namespace kestrova
