#include "KestrovaHost/Settings/SystemPermissionRequester.h"

#include "KestrovaCore/Shared/Regex.h"

namespace kestrova {

namespace {

std::vector<std::string> privacyPaneURLs(const std::string& pane) {
    return {"x-apple.systempreferences:com.apple.preference.security?Privacy_" + pane,
            "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_" + pane};
}

} // namespace

const std::vector<std::string>& SystemPermissionRequester::microphonePrivacyPaneURLs() {
    static const std::vector<std::string> urls = privacyPaneURLs("Microphone");
    return urls;
}

const std::vector<std::string>& SystemPermissionRequester::accessibilityPrivacyPaneURLs() {
    static const std::vector<std::string> urls = privacyPaneURLs("Accessibility");
    return urls;
}

const std::vector<std::string>& SystemPermissionRequester::inputMonitoringPrivacyPaneURLs() {
    static const std::vector<std::string> urls = privacyPaneURLs("ListenEvent");
    return urls;
}

const std::vector<std::string>& SystemPermissionRequester::screenRecordingPrivacyPaneURLs() {
    static const std::vector<std::string> urls = privacyPaneURLs("ScreenCapture");
    return urls;
}

void SystemPermissionRequester::openFirstAvailableURL(const std::vector<std::string>& urls, WorkspaceURLOpener& opener) {
    // A URL needs a scheme (RFC 3986) followed by something, with no spaces.
    static const Regex urlShape(R"(^[A-Za-z][A-Za-z0-9+.\-]*:\S+$)");
    for (const std::string& url : urls) {
        if (!urlShape.fullyMatches(url)) continue;
        if (opener.openURL(url)) return;
    }
}

} // namespace kestrova
