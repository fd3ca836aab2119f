// Opens a privacy pane of the system settings: the first of several URLs that the desktop accepts (the
// privacy-pane links, older form first). Shared by the overlay's permission notice and text insertion.
#pragma once

#include <string>
#include <vector>

#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"

namespace kestrova {

struct SystemPermissionRequester {
    // The Accessibility privacy pane, older form first.
    static const std::vector<std::string>& accessibilityPrivacyPaneURLs();
    // The Screen Recording privacy pane, older form first.
    static const std::vector<std::string>& screenRecordingPrivacyPaneURLs();
    // Texts that do not parse as URLs are skipped; the walk stops after the first URL that opens.
    static void openFirstAvailableURL(const std::vector<std::string>& urls, WorkspaceURLOpener& opener);
};

} // namespace kestrova
