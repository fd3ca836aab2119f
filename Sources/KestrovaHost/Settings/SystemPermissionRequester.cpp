/*
 * Keeps the link lists for two privacy panes and tries a given list in order until the opener
 * reports success. The caller is not told when no link opens.
 */
#include "KestrovaHost/Settings/SystemPermissionRequester.h"

#include "KestrovaCore/Shared/Regex.h"

namespace kestrova {

const std::vector<std::string>& SystemPermissionRequester::accessibilityPrivacyPaneURLs() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const std::vector<std::string> urls{
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility",
    };
    return urls;
}

const std::vector<std::string>& SystemPermissionRequester::screenRecordingPrivacyPaneURLs() {
    static const std::vector<std::string> urls{
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture",
    };
    return urls;
}

void SystemPermissionRequester::openFirstAvailableURL(const std::vector<std::string>& urls, WorkspaceURLOpener& opener) {
    // A URL needs a scheme (RFC 3986) followed by something, with no spaces.
    static const Regex urlShape(R"(^[A-Za-z][A-Za-z0-9+.\-]*:\S+$)");
    for (const std::string& url : urls) {
        // A malformed entry is passed over without ending the walk: "no scheme" has no colon and
        // contains a space, so the next entry gets its turn.
        if (!urlShape.fullyMatches(url)) continue;
        if (opener.openURL(url)) return;
    }
}

} // namespace kestrova
