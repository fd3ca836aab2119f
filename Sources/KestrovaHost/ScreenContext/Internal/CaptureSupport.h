// Steps both captures share: reading the plain-text diagnostics consent once, the event's time stamp, durations
// and the diagnostic rectangle form.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "KestrovaHost/ScreenContext/ScreenContextCapturePlatform.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"

namespace kestrova::screencontext {

bool plaintextDiagnosticsAllowed(const ScreenContextCapturePlatform& platform);
const Clock& clockOf(const ScreenContextCapturePlatform& platform);
ScreenReplyDiagnosticsLogger& loggerOf(const ScreenContextCapturePlatform& platform);
std::vector<ScreenInfo> screensOf(const ScreenContextCapturePlatform& platform);
bool hasScreenRecordingAccess(const ScreenContextCapturePlatform& platform);
ScreenReplyDiagnosticRect diagnosticRect(const ScreenRect& rect);
// Milliseconds since `startUptime` on the clock.
double millisecondsSince(const Clock& clock, double startUptime);

// Puts recognised lines into reading order. The captures' comparisons treat lines whose heights are close as one
// row, which is not a strict weak order (closeness is not transitive), so no std::sort: an insertion sort moves a
// line in front of another only when `comesFirst` says it comes first.
template <typename Line, typename ComesFirst>
void sortIntoReadingOrder(std::vector<Line>& lines, ComesFirst comesFirst) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        Line line = std::move(lines[i]);
        std::size_t j = i;
        while (j > 0 && comesFirst(line, lines[j - 1])) {
            lines[j] = std::move(lines[j - 1]);
            --j;
        }
        lines[j] = std::move(line);
    }
}

} // namespace kestrova::screencontext
