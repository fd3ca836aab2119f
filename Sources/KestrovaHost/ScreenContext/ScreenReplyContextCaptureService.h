// Reads the conversation the user replies to: picks the front application's largest on-screen window, captures it,
// recognises its text in reading order, finds the chat input box and the conversation region above it, drops the
// chat application's own interface texts, labels each line with its speaker, writes one "captured" diagnostic
// event and returns the record in replyRegion mode. The layout rules are pure static functions over the
// recognised lines (image pixels, origin top-left). Main thread only; recognition runs off it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KestrovaHost/ScreenContext/ScreenContextCapturePlatform.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCapturedContext.h"
#include "KestrovaPlatform/Accessibility/AccessibilityValue.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova {

class ScreenReplyContextCaptureService {
public:
    struct WindowInfo {
        std::uint32_t id = 0;
        std::optional<std::string> title;
        QuartzRect bounds;
        bool operator==(const WindowInfo&) const = default;
    };
    struct OCRLine {
        int id = 0;
        std::string text;
        ScreenRect rect; // image pixels, origin top-left
        float confidence = 0;
    };
    struct OCRResult {
        std::vector<OCRLine> lines;
        std::optional<ScreenRect> cropRegion;
        double durationMs = 0;
    };

    explicit ScreenReplyContextCaptureService(ScreenContextCapturePlatform platform = {});
    virtual ~ScreenReplyContextCaptureService() = default;

    // Starts loading the text recognition models off the main thread and returns at once: called when a gesture
    // that will read the screen begins, so the load overlaps the user's speech instead of delaying the capture.
    void prepareTextRecognition();

    // `focusedInputFrame` in Quartz points, as element frames are reported; `mouseScreenLocation` is accepted and
    // not used; `interactionMode` only goes into the diagnostic event. Throws ScreenReplyCaptureError, or the text
    // recognition's error unchanged; no event is written on failure.
    virtual Task<ScreenReplyCapturedContext> capture(std::optional<RunningApplication> application,
                                                     std::optional<AXRect> focusedInputFrame,
                                                     std::optional<ScreenPoint> mouseScreenLocation,
                                                     std::optional<std::string> interactionMode);

    // Window choice: the largest on-screen layer-0 window of the process wider than 120 and taller than 80
    // points; the front-most among equal areas.
    static std::optional<WindowInfo> bestVisibleWindow(const std::optional<std::vector<WindowListEntry>>& windowList,
                                                       std::int32_t processIdentifier);
    // Recognised observations as lines: trimmed, non-empty, confidence at least 0.25, in reading order.
    static std::vector<OCRLine> linesFromObservations(const std::vector<RecognizedTextObservation>& observations,
                                                      double imageWidth, double imageHeight);
    // Stable insertion sort: tops more than 8 pixels apart order by top, otherwise by left edge.
    static void sortIntoReadingOrder(std::vector<OCRLine>& lines);
    // The focused input frame in image pixels, or none when it maps to 20 pixels wide or 10 high or less.
    static std::optional<ScreenRect> inputFrameInImage(const AXRect& inputFrame, const QuartzRect& windowBounds,
                                                       double imageWidth, double imageHeight);

    // Layout rules.
    static bool isChatApp(const std::optional<std::string>& bundleIdentifier);
    static bool isBrowserApp(const std::optional<std::string>& bundleIdentifier);
    static bool usesReplyColumn(const std::optional<std::string>& bundleIdentifier);
    static bool isLikelyInputPlaceholder(const std::string& text);
    static bool isLikelyLarkInputAnchor(const std::string& text);
    static bool isLikelyChatChromeText(const std::string& text);
    static std::optional<ScreenRect> inferredLarkInputFrameInWindow(const std::vector<OCRLine>& lines,
                                                                    double imageWidth, double imageHeight);
    static std::optional<ScreenRect> inferredInputFrameInWindow(const std::vector<OCRLine>& lines, double imageWidth,
                                                                double imageHeight,
                                                                const std::optional<std::string>& bundleIdentifier);
    static std::optional<ScreenRect> resolvedInputFrameInWindow(const std::optional<ScreenRect>& axInputFrame,
                                                                const std::optional<ScreenRect>& ocrInputFrame,
                                                                const std::optional<std::string>& bundleIdentifier);
    static ScreenRect replyRegion(const ScreenRect& inputFrame, double imageWidth, double imageHeight,
                                  const std::optional<std::string>& bundleIdentifier);
    static bool isLikelyReplyContextNoise(const OCRLine& line, double imageHeight,
                                          const std::optional<std::string>& bundleIdentifier);
    static std::string speakerLabel(const ScreenRect& box, double imageWidth);
    static std::vector<ScreenReplyCapturedLine> capturedLines(const std::vector<OCRLine>& lines, double imageWidth,
                                                              double imageHeight,
                                                              const std::optional<std::string>& bundleIdentifier,
                                                              const std::optional<ScreenRect>& replyRegion,
                                                              const std::optional<std::set<int>>& mouseIncludedLineIDs);

private:
    // The lines of the whole image (no crop region is ever given) and the time recognition took.
    Task<OCRResult> recognizeText(std::shared_ptr<const drawing::Image> image, std::optional<ScreenRect> cropRegion);

    ScreenContextCapturePlatform platform_;
};

} // namespace kestrova
