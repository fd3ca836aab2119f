// Reads the text inside a screen rectangle the user dragged: clips it to its screen, takes one still image of it
// without the given window (the highlight panel over it), recognises the text in reading order, labels every line
// "屏幕", writes one diagnostic event under the caller's event name and returns the record in mouseRegion mode.
// Screen rectangles are global screen points (origin bottom-left of the primary screen, y up). Main thread only;
// recognition runs off it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KestrovaHost/ScreenContext/ScreenContextCapturePlatform.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCapturedContext.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class MouseContextCaptureService {
public:
    struct OCRLine {
        int id = 0;
        std::string text;
        ScreenRect rectInScreen;
        float confidence = 0;
    };

    explicit MouseContextCaptureService(ScreenContextCapturePlatform platform = {});
    virtual ~MouseContextCaptureService() = default;

    // Starts loading the text recognition models off the main thread and returns at once: called when a gesture
    // that will read the screen begins, so the load overlaps the user's speech instead of delaying the capture.
    void prepareTextRecognition();

    // Throws ScreenReplyCaptureError, the text recognition's own error, or operation_aborted when the calling task
    // was cancelled while the text was being recognised; no event is written on failure.
    virtual Task<ScreenReplyCapturedContext> capture(ScreenRect screenRegion, std::optional<std::string> appName,
                                                     std::optional<std::string> bundleIdentifier,
                                                     std::optional<std::int64_t> excludingWindowNumber,
                                                     std::optional<std::string> interactionMode,
                                                     std::string successEventName, std::string contextSource);

    // The standardised rectangle clipped to the first screen it touches (or whose frame holds its centre).
    static ScreenRect validScreenRegion(const ScreenRect& region, const std::vector<ScreenInfo>& screens);
    // The rectangle in Quartz coordinates, flipped about the primary screen's top edge; unchanged with no screens.
    static QuartzRect quartzRect(const ScreenRect& appKitRect, const std::vector<ScreenInfo>& screens);
    // Observations in the image of `region` as screen lines: trimmed, non-empty, confidence at least 0.2, in
    // reading order.
    static std::vector<OCRLine> linesFromObservations(const std::vector<RecognizedTextObservation>& observations,
                                                      double imageWidth, double imageHeight, const ScreenRect& region);
    // Stable insertion sort: centres more than 8 points apart vertically put the higher first, otherwise the one
    // further left.
    static void sortIntoReadingOrder(std::vector<OCRLine>& lines);
    static std::vector<ScreenReplyCapturedLine> capturedLines(const std::vector<OCRLine>& lines,
                                                              const std::set<int>& includedLineIDs);

private:
    struct OCRResult {
        std::vector<OCRLine> lines;
        double durationMs = 0;
    };
    // The lines of the image of `screenRegion` and the time recognition took (waiting included).
    Task<OCRResult> recognizeText(std::shared_ptr<const drawing::Image> image, ScreenRect screenRegion);

    ScreenContextCapturePlatform platform_;
};

} // namespace kestrova
