// The highlight of a captured screen region, as the shell calls it. Until screen capture is built the highlight is
// never shown, so hiding finds nothing to hide.
#pragma once

namespace kestrova {

class OCRRegionOverlayController {
public:
    // Cancels a pending auto-hide and hides the highlight; nothing when hidden.
    void hide() {}
};

} // namespace kestrova
