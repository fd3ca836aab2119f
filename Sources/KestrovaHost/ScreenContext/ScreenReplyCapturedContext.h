// The result of one screen context capture: the recognised lines in reading order with their speakers, the text the
// contextual actions use, and the geometry that decided which lines count. Image rectangles are pixels of the
// captured window (origin top-left, y down); screen rectangles are global screen points (origin bottom-left, y up).
// A plain value, built once by its capture.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KestrovaHost/ScreenContext/ScreenReplyCaptureMode.h"
#include "KestrovaHost/Shared/ScreenReplyCapturedLine.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"

namespace kestrova {

struct ScreenReplyCapturedContext {
    ScreenReplyCaptureMode captureMode = ScreenReplyCaptureMode::replyRegion;
    // Upper-case hyphenated UUID; also the captureID of the capture's diagnostic events.
    std::string captureID;
    std::optional<std::string> appName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> windowTitle;
    // The included lines' texts joined by line feeds.
    std::string visibleText;
    // The included lines as "speaker：text" joined by line feeds.
    std::string structuredMessages;
    // Every recognised line in reading order, included or not.
    std::vector<ScreenReplyCapturedLine> lines;
    int lineCount = 0;
    std::optional<ScreenRect> inputFrameInWindow;
    std::optional<ScreenRect> replyRegionInWindow;
    std::optional<ScreenPoint> mouseLocationInWindow;
    std::optional<ScreenRect> mouseRegionInWindow;
    std::optional<ScreenRect> mouseAnchorRectInScreen;
    std::optional<ScreenRect> mouseRegionInScreen;
};

// Each line as its speaker, the full-width colon "：" and its text, joined by one line feed (none at the end).
std::string structuredMessages(const std::vector<ScreenReplyCapturedLine>& lines);

} // namespace kestrova
