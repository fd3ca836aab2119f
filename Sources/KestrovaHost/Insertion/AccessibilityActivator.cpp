/*
 * Switches on accessibility support in a target application and judges whether that application is
 * Electron-like. Activation is throttled through a table of times per process, read and updated
 * under one lock that is released before the attribute writes, so a target that answers slowly
 * does not hold up callers asking for other processes. The judgement does not touch that table: it
 * goes from string tests on the identifier and name to file checks and, last, a call about the
 * running process, and stops at the first sign found.
 */
#include "KestrovaHost/Insertion/AccessibilityActivator.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Entries must be lowercase, since they are compared with a lowercased identifier. The array size
// must equal the number of entries: a missing one would leave an empty prefix, which matches any
// identifier.
constexpr std::array<std::string_view, 19> knownElectronPrefixes{
    "com.tencent.codebuddy", "com.openai.chat",          "com.openai.codex",    "com.todesktop.",
    "com.microsoft.vscode",  "com.exafunction.windsurf", "com.cursor.",         "com.anysphere.",
    "com.tinyspeck.slackmacgap", "com.hnc.discord",      "com.microsoft.teams", "notion.id",
    "com.linear",            "com.figma.desktop",        "com.google.chrome",   "com.microsoft.edgemac",
    "com.brave.browser",     "company.thebrowser.browser", "com.vivaldi.vivaldi",
};

} // namespace

AccessibilityActivator::AccessibilityActivator(AccessibilityAPI& accessibility, Workspace& workspace,
                                               const Clock& clock)
    : accessibility_(accessibility), workspace_(workspace), clock_(clock) {}

void AccessibilityActivator::activate(const std::optional<RunningApplication>& application) {
    if (!application || application->processIdentifier < 1) return;
    std::int32_t process = application->processIdentifier;
    {
        std::lock_guard lock(activationLock_);
        double now = clock_.uptime();
        auto previous = lastActivationByPID_.find(process);
        // With an interval of 30, a call at uptime 100 writes, one at 129 returns here and one at
        // 130 writes again. A skipped call does not store its time, so frequent calls cannot keep
        // postponing the next write.
        if (previous != lastActivationByPID_.end() && now - previous->second < activationInterval) return;
        // Stored before the writes: a failed write is retried no sooner than the next interval.
        lastActivationByPID_[process] = now;
    }
    AccessibilityElement element = accessibility_.applicationElement(process);
    accessibility_.setAttributeValue(element, "AXManualAccessibility", AccessibilityValue(true));
    accessibility_.setAttributeValue(element, "AXEnhancedUserInterface", AccessibilityValue(true));
}

bool AccessibilityActivator::isKnownElectronBundleIdentifier(const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return false;
    std::string lowered = text::lowercased(*bundleIdentifier);
    if (lowered.empty()) return false;
    for (std::string_view prefix : knownElectronPrefixes) {
        if (text::startsWith(lowered, prefix)) return true;
    }
    return false;
}

bool AccessibilityActivator::isElectronLikeApp(const std::optional<RunningApplication>& application) const {
    if (!application) return false;
    if (isKnownElectronBundleIdentifier(application->bundleIdentifier)) return true;
    if (application->bundleIdentifier && text::lowercased(*application->bundleIdentifier).find("electron") != std::string::npos) {
        return true;
    }
    if (application->localizedName && text::lowercased(*application->localizedName).find("electron") != std::string::npos) {
        return true;
    }
    if (application->bundlePath) {
        std::string path = *application->bundlePath;
        // An empty path gets no slash, since that would turn the check into one from the file
        // system's root.
        if (!path.empty() && path.back() != '/') path += '/';
        if (workspace_.fileExists(path + "Contents/Frameworks/Electron Framework.framework")) return true;
    }
    return isLinuxElectronLikeApp(*application);
}

bool AccessibilityActivator::isLinuxElectronLikeApp(const RunningApplication& application) const {
    // On Linux the bundle path is the executable's: an Electron application keeps its code in an archive beside it.
    if (application.bundlePath) {
        const std::filesystem::path executable(*application.bundlePath);
        // For "/opt/app/app" this looks for "/opt/app/resources/app.asar". A bare file name has no
        // parent path and skips the check.
        if (executable.has_parent_path() && workspace_.fileExists((executable.parent_path() / "resources" / "app.asar").string())) {
            return true;
        }
    }
    // Chromium itself and Electron applications without the archive are known by the toolkit they report.
    if (application.processIdentifier < 1) return false;
    auto toolkit = accessibility_.toolkitName(accessibility_.applicationElement(application.processIdentifier));
    if (!toolkit) return false;
    const std::string name = text::lowercased(text::trimmed(*toolkit));
    // The whole name must match after trimming and lowercasing; a longer name that merely contains
    // one of these does not count.
    return name == "chromium" || name == "electron";
}

} // namespace kestrova
