/*
 * Checks when the activator writes its accessibility attributes to an application and which
 * applications it takes for Electron-like. The tests run against a simulated desktop, which logs
 * attribute writes by process and holds the files, toolkits and focused elements that the
 * decisions rest on. The last test ties this to the inserter, whose reads get an answer from an
 * application that stays silent to a direct one.
 */
#include "InsertionDesktopFixture.h"

namespace kestrova::testing {
namespace {

class AccessibilityActivation : public InsertionDesktopTest {
protected:
    // The desktop's log is never cleared here, so the count is cumulative: one activation makes 2,
    // and a second one that passes the throttle makes 4.
    std::size_t writesFor(std::int32_t pid) const {
        std::size_t count = 0;
        for (const auto& write : desktop.applicationAttributeWrites()) count += write.first == pid ? 1 : 0;
        return count;
    }
};

TEST_F(AccessibilityActivation, SetsBothAttributesAtMostOncePerProcessEveryThirtySeconds) {
    activator.activate(app(chatPID));
    EXPECT_EQ(writesFor(chatPID), 2u);
    clock.advance(29.9);
    activator.activate(app(chatPID));
    EXPECT_EQ(writesFor(chatPID), 2u);
    // Brings the total to exactly 30 s, at which the next activation is let through again.
    clock.advance(0.1);
    activator.activate(app(chatPID));
    EXPECT_EQ(writesFor(chatPID), 4u);
    // The throttle runs from the new time.
    clock.advance(29);
    // This is 59 s after the first activation but 29 s after the second, so it is still held back.
    activator.activate(app(chatPID));
    EXPECT_EQ(writesFor(chatPID), 4u);

    // Process identifiers that are not positive get no writes, even on a first activation.
    for (std::int32_t pid : {0, -1}) {
        activator.activate(RunningApplication{pid, "com.example.ghost", "Ghost", std::nullopt});
        EXPECT_EQ(writesFor(pid), 0u) << pid;
    }
    activator.activate(std::nullopt);
}

TEST_F(AccessibilityActivation, ElectronLikeApplications) {
    // The two bundle cases share an identifier and a name that say nothing of Electron, so this
    // framework folder alone decides between them.
    desktop.addFile("/Applications/Shell.app/Contents/Frameworks/Electron Framework.framework");
    struct Case {
        const char* name;
        std::optional<RunningApplication> application;
        bool expected;
    };
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"known prefix in other case", RunningApplication{1, "Com.Cursor.Sidecar", "Sidecar", std::nullopt}, true},
        {"codex agent by prefix", RunningApplication{1, "com.openai.codex.agent", "Agent", std::nullopt}, true},
        {"electron in the identifier", RunningApplication{1, "org.example.ElectronApp", "App", std::nullopt}, true},
        {"electron in the name", RunningApplication{1, "org.example.tool", "My ELECTRON tool", std::nullopt}, true},
        {"framework in the bundle", RunningApplication{1, "org.example.shell", "Shell", "/Applications/Shell.app"}, true},
        {"plain bundle", RunningApplication{1, "org.example.shell", "Shell", "/Applications/Other.app"}, false},
        {"nothing known", RunningApplication{1, std::nullopt, std::nullopt, std::nullopt}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(activator.isElectronLikeApp(c.application), c.expected) << c.name;
    EXPECT_FALSE(AccessibilityActivator::isKnownElectronBundleIdentifier(""));
    EXPECT_TRUE(AccessibilityActivator::isKnownElectronBundleIdentifier("company.thebrowser.Browser"));
}

TEST_F(AccessibilityActivation, LinuxApplicationsAreElectronLikeByTheirArchiveOrTheirToolkit) {
    // Linux identifiers are desktop-file ids and the bundle path is the executable's.
    desktop.addFile("/usr/share/code/resources/app.asar");
    struct Case {
        const char* name;
        RunningApplication application;
        std::optional<std::string> toolkit;
        bool expected;
    };
    // The first case reports GTK and still counts, so the archive is enough by itself. It is
    // looked for beside the executable and not in the parent folder, as the second case shows.
    // Toolkit names are compared whole, ignoring case and surrounding spaces: " electron "
    // matches, "Chromium Embedded" does not.
    const Case cases[] = {
        {"archive beside the executable", {601, "code", "Visual Studio Code", "/usr/share/code/code"}, "GTK", true},
        {"archive in another folder", {602, "mousepad", "Mousepad", "/usr/share/code/bin/mousepad"}, std::nullopt,
         false},
        {"Chromium toolkit", {603, "chromium", "Chromium", "/usr/lib/chromium/chromium"}, "Chromium", true},
        {"Electron toolkit in other case", {604, "slack", "Slack", "/opt/slack/slack"}, " electron ", true},
        {"GTK toolkit", {605, "org.xfce.mousepad", "Mousepad", "/usr/bin/mousepad"}, "GTK", false},
        {"a toolkit merely naming Chromium", {606, "tool", "Tool", "/usr/bin/tool"}, "Chromium Embedded", false},
        {"no toolkit, no path", {607, "tool", "Tool", std::nullopt}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SimulatedDesktop::ApplicationSpec spec{c.application};
        spec.toolkitName = c.toolkit;
        // The toolkit is read from the desktop and not from the RunningApplication, so each case
        // has to be added, under a process identifier of its own.
        desktop.addApplication(spec);
        EXPECT_EQ(activator.isElectronLikeApp(c.application), c.expected) << c.name;
    }
    // An application that is not on the accessibility bus reports no toolkit.
    EXPECT_FALSE(activator.isElectronLikeApp(RunningApplication{608, "chromium", "Chromium", std::nullopt}));
}

TEST_F(AccessibilityActivation, ElectronLikeAppAnswersOnlyAfterActivation) {
    auto electron = app(electronPID);
    // An answer of false means the field was read and holds text; an unreadable field would give
    // no value.
    EXPECT_EQ(inserter->focusedEditableIsEmpty(electron), std::optional<bool>(false));
    // A second application that was never activated stays silent to direct reads.
    desktop.addApplication({RunningApplication{505, "com.todesktop.silent", "Silent", std::nullopt}, true});
    auto window = desktop.addWindow(505, group("AXWindow", AXRect{{0, 0}, {500, 500}}));
    auto silentField = desktop.addElement(window, field("AXTextArea", AXRect{{10, 400}, {300, 40}}, "x"));
    desktop.setFocusedElement(505, silentField);
    // Has to come before the preview below, since that read activates the application and would
    // end its silence.
    EXPECT_FALSE(desktop.accessibility().copyAttributeValue(desktop.accessibility().applicationElement(505),
                                                           "AXFocusedUIElement"));
    // The same field that gave nothing to the direct read now returns its text, because the
    // inserter activates the application before it reads.
    EXPECT_EQ(inserter->focusedTextPreview(app(505)), std::optional<std::string>("x"));
}

} // namespace
} // namespace kestrova::testing
