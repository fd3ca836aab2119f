// The settings and welcome windows as the application delegate and the session state see them: shown again when
// the application is re-opened, refreshed when what the page shows changes. Their controllers implement these.
#pragma once

#include <string>

#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"

namespace kestrova {

// The workflow last recognised for a rewrite, as the settings page shows it.
struct RecentWorkflowRecognition {
    std::string appName;
    std::string workflowTitle;
    VoiceRewriteStyle mode = VoiceRewriteStyle::standard;
    bool operator==(const RecentWorkflowRecognition&) const = default;
};

class SettingsWindowControlling {
public:
    virtual ~SettingsWindowControlling() = default;
    virtual bool isWindowVisible() const = 0;
    // Pushes the current state first when the page is ready, then brings the window forward.
    virtual void showWindow() = 0;
    // Pushes the current settings state to the page.
    virtual void refreshState() {}
    // Shows the quality samples' new summary.
    virtual void refreshQualitySampleSummary() {}
};

class WelcomeWindowControlling {
public:
    virtual ~WelcomeWindowControlling() = default;
    virtual bool isWindowVisible() const = 0;
    // Brings the welcome window forward, building it when needed.
    virtual void present() = 0;
    // Reads the permission states again (one changed where the window could not see it).
    virtual void refreshPermissions() {}
};

} // namespace kestrova
