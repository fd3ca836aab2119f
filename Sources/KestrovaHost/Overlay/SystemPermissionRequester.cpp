#include "KestrovaHost/Overlay/SystemPermissionRequester.h"

namespace kestrova {

const std::vector<std::string>& SystemPermissionRequester::accessibilityPaneURLs() {
    static const std::vector<std::string> urls{
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility",
    };
    return urls;
}

void SystemPermissionRequester::openFirstAvailableURL(const std::vector<std::string>& urls,
                                                      WorkspaceURLOpener& opener) {
    // The opener refuses text that is not a URL without trying it, which is the skip.
    for (const auto& text : urls) {
        if (opener.openURL(text)) return;
    }
}

} // namespace kestrova
