// What a screen capture of the contextual actions hands to the session. Until screen capture is built no capture
// ever finishes, so a session never holds one.
#pragma once

#include <string>

namespace kestrova {

struct ScreenReplyCapturedContext {
    // The text recognised on the captured screen.
    std::string visibleText;
};

} // namespace kestrova
