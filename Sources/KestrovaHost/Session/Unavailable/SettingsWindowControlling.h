// The settings and welcome windows as the shell's re-open handling sees them. Their controllers are built by the
// settings issue; until then the delegate has none and the menu's Settings and Welcome say they are not available.
#pragma once

namespace kestrova {

class SettingsWindowControlling {
public:
    virtual ~SettingsWindowControlling() = default;
    virtual bool isWindowVisible() const = 0;
    // Pushes the current state first when the page is ready, then brings the window forward.
    virtual void showWindow() = 0;
};

class WelcomeWindowControlling {
public:
    virtual ~WelcomeWindowControlling() = default;
    virtual bool isWindowVisible() const = 0;
    // Brings the welcome window forward, building it when needed.
    virtual void present() = 0;
};

} // namespace kestrova
