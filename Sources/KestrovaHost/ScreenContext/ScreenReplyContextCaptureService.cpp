/*
 * Runs one capture from the permission check to the finished record. The chosen window's image
 * goes to recognizeText, whose observations become filtered, sorted lines; the layout rules then
 * derive the input frame, the reply region and the included lines from them. Those rules work in
 * image pixels, so the focused input frame and the normalised text boxes are converted first. A
 * failing step throws before the diagnostic event is built, and the record is returned once the
 * event has been handed over. The platform bundle is the one member the steps share.
 */
#include "KestrovaHost/ScreenContext/ScreenReplyContextCaptureService.h"

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/ScreenContext/Internal/CaptureSupport.h"
#include "KestrovaHost/ScreenContext/Internal/ScreenContextAwaits.h"
#include "KestrovaHost/ScreenContext/ScreenCaptureShim.h"

namespace kestrova {

using screencontext::diagnosticRect;

ScreenReplyContextCaptureService::ScreenReplyContextCaptureService(ScreenContextCapturePlatform platform)
    : platform_(std::move(platform)) {}

// Passes the same request that recognizeText uses later, so the preparation fits the real
// recognition; the two must stay in step. Without a recogniser it does nothing.
void ScreenReplyContextCaptureService::prepareTextRecognition() {
    if (platform_.textRecognizer) platform_.textRecognizer->prepare(screencontext::screenTextRequest());
}

std::optional<ScreenReplyContextCaptureService::WindowInfo> ScreenReplyContextCaptureService::bestVisibleWindow(
    const std::optional<std::vector<WindowListEntry>>& windowList, std::int32_t processIdentifier) {
    // A missing list ends like a list without a match: capture reports noVisibleWindow for both.
    if (!windowList) return std::nullopt;
    std::optional<WindowInfo> best;
    double bestArea = 0;
    for (const WindowListEntry& entry : *windowList) {
        // An entry that lacks an attribute tested here is skipped, so a window of unknown owner,
        // layer or visibility cannot be chosen.
        if (!entry.ownerProcessIdentifier || *entry.ownerProcessIdentifier != processIdentifier) continue;
        if (!entry.layer || *entry.layer != 0) continue;
        if (!entry.isOnScreen || !*entry.isOnScreen) continue;
        if (!entry.windowNumber || !entry.bounds) continue;
        const QuartzRect bounds = *entry.bounds;
        // Both limits are exclusive: 120 x 500 is dropped, 121 x 81 stays. Written as negations,
        // the tests also reject a NaN size.
        if (!(bounds.width > 120) || !(bounds.height > 80)) continue;
        const double area = bounds.width * bounds.height;
        // Front to back: a later window wins only when strictly larger.
        if (!best || area > bestArea) {
            best = WindowInfo{*entry.windowNumber, entry.title, bounds};
            bestArea = area;
        }
    }
    return best;
}

std::vector<ScreenReplyContextCaptureService::OCRLine> ScreenReplyContextCaptureService::linesFromObservations(
    const std::vector<RecognizedTextObservation>& observations, double imageWidth, double imageHeight) {
    std::vector<OCRLine> lines;
    for (std::size_t index = 0; index < observations.size(); ++index) {
        const RecognizedTextObservation& observation = observations[index];
        if (observation.topCandidates.empty()) continue;
        const RecognizedTextCandidate& candidate = observation.topCandidates.front();
        std::string text = text::trimmed(candidate.string);
        if (text.empty()) continue;
        const NormalizedRect& box = observation.boundingBox;
        // The normalised box counts y from the bottom, while lines count from the top. In an image
        // 1000 pixels high, a box with y 0.1 and height 0.05 gets its top at (1 - 0.15) x 1000 =
        // 850 and a height of 50.
        const ScreenRect rect{box.x * imageWidth, (1 - (box.y + box.height)) * imageHeight, box.width * imageWidth,
                              box.height * imageHeight};
        if (candidate.confidence < 0.25f) continue;
        // The id is the observation's index before filtering and sorting, so ids can have gaps and
        // are not positions in the returned list.
        lines.push_back({static_cast<int>(index), std::move(text), rect, candidate.confidence});
    }
    sortIntoReadingOrder(lines);
    return lines;
}

void ScreenReplyContextCaptureService::sortIntoReadingOrder(std::vector<OCRLine>& lines) {
    const auto comesFirst = [](const OCRLine& a, const OCRLine& b) {
        // This relation is not transitive. With tops 0, 6 and 12 and left edges 30, 20 and 10, the
        // third precedes the second and the second the first, yet the first precedes the third.
        // std::sort needs a strict weak ordering and must not be given this comparison.
        if (std::abs(a.rect.minY() - b.rect.minY()) > 8) return a.rect.minY() < b.rect.minY();
        return a.rect.minX() < b.rect.minX();
    };
    screencontext::sortIntoReadingOrder(lines, comesFirst);
}

std::optional<ScreenRect> ScreenReplyContextCaptureService::inputFrameInImage(const AXRect& inputFrame,
                                                                              const QuartzRect& windowBounds,
                                                                              double imageWidth, double imageHeight) {
    // A window 1000 points wide captured at 2000 pixels gives a scale of 2, so an input at x 300
    // in a window at x 100 lands on pixel 400. The fallback of 1 avoids dividing by a zero size.
    const double scaleX = windowBounds.width > 0 ? imageWidth / windowBounds.width : 1;
    const double scaleY = windowBounds.height > 0 ? imageHeight / windowBounds.height : 1;
    const ScreenRect frame{(inputFrame.minX() - windowBounds.minX()) * scaleX,
                           (inputFrame.minY() - windowBounds.minY()) * scaleY, inputFrame.size.width * scaleX,
                           inputFrame.size.height * scaleY};
    // The frame is not clipped to the image here; replyRegion limits the region it derives from
    // it.
    if (frame.width > 20 && frame.height > 10) return frame;
    return std::nullopt;
}

Task<ScreenReplyContextCaptureService::OCRResult> ScreenReplyContextCaptureService::recognizeText(
    std::shared_ptr<const drawing::Image> image, std::optional<ScreenRect> cropRegion) {
    const Clock& clock = screencontext::clockOf(platform_);
    const double start = clock.uptime();
    // The size is read before the image pointer is moved into the recognition; the pointer must
    // not be used after that.
    const double width = image->pixelWidth();
    const double height = image->pixelHeight();
    auto recognition = screencontext::recognize(platform_.textRecognizer, std::move(image),
                                                screencontext::screenTextRequest());
    const auto observations = co_await std::move(recognition);
    // Braced initialisers are evaluated left to right, so the duration includes turning the
    // observations into lines.
    co_return OCRResult{linesFromObservations(observations, width, height), cropRegion,
                        screencontext::millisecondsSince(clock, start)};
}

Task<ScreenReplyCapturedContext> ScreenReplyContextCaptureService::capture(
    std::optional<RunningApplication> application, std::optional<AXRect> focusedInputFrame,
    std::optional<ScreenPoint> /*mouseScreenLocation*/, std::optional<std::string> interactionMode) {
    using Error = ScreenReplyCaptureError;
    // Must stay first: a platform without screen capture has no access, so this check also guards
    // the uses of platform_.screenCapture below.
    if (!screencontext::hasScreenRecordingAccess(platform_)) throw Error(Error::Case::screenRecordingPermissionRequired);
    if (!application) throw Error(Error::Case::noFrontmostApplication);
    const auto window =
        bestVisibleWindow(platform_.screenCapture->onScreenWindowList(), application->processIdentifier);
    if (!window) throw Error(Error::Case::noVisibleWindow);

    const Clock& clock = screencontext::clockOf(platform_);
    const double captureStart = clock.uptime();
    auto taking = ScreenCaptureShim::captureWindow(*platform_.screenCapture, window->id);
    const std::shared_ptr<const drawing::Image> image = co_await std::move(taking);
    const double captureDurationMs = screencontext::millisecondsSince(clock, captureStart);
    if (!image) throw Error(Error::Case::captureFailed);

    const double width = image->pixelWidth();
    const double height = image->pixelHeight();
    // Started apart from the await: g++ 12 mishandles temporaries inside a co_await expression.
    auto recognition = recognizeText(image, std::nullopt);
    const OCRResult ocr = co_await std::move(recognition);
    // Blank or low-confidence text was already dropped, so an image with nothing else also ends
    // here.
    if (ocr.lines.empty()) throw Error(Error::Case::noRecognizedText);

    const std::string captureID = crypto::makeUUID();
    const std::optional<std::string>& bundleIdentifier = application->bundleIdentifier;
    std::optional<ScreenRect> axFrame;
    // The input box is located twice, from the reported frame and from the recognised lines.
    // Either may be missing, and resolvedInputFrameInWindow settles on one result.
    if (focusedInputFrame) axFrame = inputFrameInImage(*focusedInputFrame, window->bounds, width, height);
    const auto inferred = inferredInputFrameInWindow(ocr.lines, width, height, bundleIdentifier);
    const auto inputFrame = resolvedInputFrameInWindow(axFrame, inferred, bundleIdentifier);
    std::optional<ScreenRect> region;
    // Without an input frame there is no region, and capturedLines falls back to its rules for
    // that case.
    if (inputFrame) region = replyRegion(*inputFrame, width, height, bundleIdentifier);
    auto lines = capturedLines(ocr.lines, width, height, bundleIdentifier, region, std::nullopt);

    std::vector<ScreenReplyCapturedLine> included;
    std::string visibleText;
    // If every line is excluded the capture still succeeds, with empty texts and a lineCount above
    // 0.
    for (const auto& line : lines) {
        if (!line.includedInReplyContext) continue;
        if (!included.empty()) visibleText += "\n";
        visibleText += line.text;
        included.push_back(line);
    }
    const std::string messages = structuredMessages(included);

    ScreenReplyDiagnosticEvent event;
    event.timestamp = ScreenReplyDiagnosticEvent::timestampText(clock.now());
    event.captureID = captureID;
    event.event = "captured";
    event.interactionMode = interactionMode;
    event.captureMode = std::string(rawValue(ScreenReplyCaptureMode::replyRegion));
    event.appName = application->localizedName;
    event.bundleIdentifier = bundleIdentifier;
    event.windowTitle = window->title;
    event.imageWidth = image->pixelWidth();
    event.imageHeight = image->pixelHeight();
    event.windowBounds = diagnosticRect(window->bounds);
    if (inputFrame) event.inputFrame = diagnosticRect(*inputFrame);
    if (region) event.replyRegion = diagnosticRect(*region);
    event.captureDurationMs = captureDurationMs;
    event.ocrDurationMs = ocr.durationMs;
    // Counts all recognised lines, included or not.
    event.lineCount = static_cast<std::int64_t>(ocr.lines.size());
    event.visibleTextCharacters = static_cast<std::int64_t>(text::graphemeCount(visibleText));
    event.structuredMessagesCharacters = static_cast<std::int64_t>(text::graphemeCount(messages));
    event.visibleText = visibleText;
    event.structuredMessages = messages;
    // Copied, because the same lines are moved into the returned record further down.
    event.lines = lines;
    // Must follow the text fields it governs and precede the hand-over, which moves the event
    // away.
    event.applyPlaintextRule(screencontext::plaintextDiagnosticsAllowed(platform_));
    auto handOver = screencontext::logAndWait(screencontext::loggerOf(platform_), std::move(event));
    co_await std::move(handOver);

    ScreenReplyCapturedContext context;
    context.captureMode = ScreenReplyCaptureMode::replyRegion;
    context.captureID = captureID;
    context.appName = application->localizedName;
    context.bundleIdentifier = bundleIdentifier;
    context.windowTitle = window->title;
    context.visibleText = std::move(visibleText);
    context.structuredMessages = messages;
    context.lineCount = static_cast<int>(ocr.lines.size());
    context.lines = std::move(lines);
    // The mouse fields of the record stay unset in this mode.
    context.inputFrameInWindow = inputFrame;
    context.replyRegionInWindow = region;
    co_return context;
}

} // namespace kestrova
