// Prepares another application for accessibility reads and writes: sets "AXManualAccessibility" and
// "AXEnhancedUserInterface" on it, at most once per process every 30 seconds; and tells whether an application is
// Electron-like (which decides how a draft is replaced): by its bundle identifier, name or Electron framework, or,
// on Linux, by the Electron archive beside its executable or the toolkit it reports (one accessibility call). Thread-safe: the table is guarded by one lock, which is
// released before the cross-process writes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Workspace/Workspace.h"

namespace kestrova {

class AccessibilityActivator {
public:
    static constexpr double activationInterval = 30;

    // The references must outlive the activator.
    AccessibilityActivator(AccessibilityAPI& accessibility, Workspace& workspace, const Clock& clock = systemClock());

    void activate(const std::optional<RunningApplication>& application);
    bool isElectronLikeApp(const std::optional<RunningApplication>& application) const;
    // The 19 known prefixes, compared with the lowercased identifier.
    static bool isKnownElectronBundleIdentifier(const std::optional<std::string>& bundleIdentifier);

private:
    // The signs an application gives on Linux, where identifiers are desktop-file ids: an Electron archive
    // ("resources/app.asar") beside the executable, or the toolkit name "Chromium" or "Electron".
    bool isLinuxElectronLikeApp(const RunningApplication& application) const;

    AccessibilityAPI& accessibility_;
    Workspace& workspace_;
    const Clock& clock_;
    std::mutex activationLock_;
    // Entries are added or overwritten, never removed.
    std::map<std::int32_t, double> lastActivationByPID_;
};

} // namespace kestrova
