// The three texts of a missing-permission notice.
#pragma once

#include <string>

#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct VoicePermissionGuidance {
    std::string actionTitle; // the button that opens the system settings
    std::string noticeTitle;
    std::string explanation;

    bool operator==(const VoicePermissionGuidance&) const = default;

    // The Accessibility notice in the interface language stored at the moment of the call; built anew each time.
    static VoicePermissionGuidance accessibility(const UserDefaults& defaults = *standardUserDefaults(),
                                                 const SystemLocale& locale = *systemLocale());
};

} // namespace kestrova
