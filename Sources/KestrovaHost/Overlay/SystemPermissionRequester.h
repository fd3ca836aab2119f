// Opening a privacy pane of the system settings: the first of several URL forms that the workspace opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"

namespace kestrova {

class SystemPermissionRequester {
public:
    // The Accessibility privacy pane, older form first.
    static const std::vector<std::string>& accessibilityPaneURLs();

    // Tries the texts in order: one that is not a URL is skipped; the walk stops at the first that opens.
    static void openFirstAvailableURL(const std::vector<std::string>& urls,
                                      WorkspaceURLOpener& opener = *processWorkspaceURLOpener());
};

} // namespace kestrova
