// Links in a contextual answer: web addresses (with a scheme or starting "www.") and e-mail addresses. Only links
// that open as http, https or mailto are detected; anything else stays plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"

namespace kestrova {

struct OverlayLinkDetector {
    // Ranges in UTF-16 units of `text`, in text order.
    static std::vector<RealtimeTranscriptSnapshot::LinkRange> detectLinks(std::string_view text);
    // The URL a detected range opens ("www." gains "http://", an e-mail address "mailto:"); none for a range that
    // is not a detected link.
    static std::optional<std::string> linkURL(std::string_view text, RealtimeTranscriptSnapshot::LinkRange range);
    // True for the schemes a result link may open: http, https, mailto (any case).
    static bool isOpenableURL(std::string_view url);
};

} // namespace kestrova
