// The window-server level a screen capture's window list reports for one of our panels, by its panel level (the
// numbers the capture filters compare: 0 is an ordinary window's).
#pragma once

#include <cstdint>

#include "KestrovaPlatform/Display/DisplayPlatform.h"

namespace kestrova {

inline std::int64_t panelWindowLevel(PanelLevel level) {
    switch (level) {
    case PanelLevel::normal: return 0;
    case PanelLevel::floating: return 3;
    case PanelLevel::mainMenu: return 24;
    case PanelLevel::statusWindow: return 25;
    }
    return 0;
}

} // namespace kestrova
