// Electron-like applications on the real desktop: a Chromium browser showing a text area is recognised by the
// toolkit it reports over AT-SPI and gets its draft replaced by select-all and paste, while the fixture's editor
// (GTK) is not Electron-like and gets the value written through AT-SPI.
#include <fstream>
#include <sstream>
#include <thread>

#include "KestrovaPlatform/Process/ChildProcess.h"
#include "RealInsertionDesktop.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;

std::optional<std::filesystem::path> chromiumBinary() {
    // The real binary rather than Debian's wrapper script, so the process we start is the browser itself.
    for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(candidate)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

std::string runXdotool(std::vector<std::string> arguments) {
    ChildProcessRequest request;
    request.executable = "/usr/bin/xdotool";
    request.arguments = std::move(arguments);
    request.environment = processEnvironment();
    request.timeLimitSeconds = 10;
    return runChildProcess(request).standardOutput;
}

// A Chromium browser on the fixture's display, showing one focused text area, with its own profile and no way to
// reach the network (every host name fails to resolve, background services off). Stopped by its cancellation.
class ChromiumOnTheDesktop {
public:
    explicit ChromiumOnTheDesktop(const std::filesystem::path& binary) {
        std::ofstream(folder_ / "page.html")
            << "<!doctype html><html><head><title>Composer</title></head><body>"
               "<textarea id=\"composer\" autofocus>draft from the user</textarea></body></html>";
        ChildProcessRequest request;
        request.executable = binary;
        request.arguments = {"--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--disable-extensions", "--host-resolver-rules=MAP * ~NOTFOUND",
                             "--force-renderer-accessibility", "--password-store=basic",
                             "--user-data-dir=" + (folder_ / "profile").string(),
                             "file://" + (folder_ / "page.html").string()};
        Environment environment = processEnvironment();
        environment.erase("NO_AT_BRIDGE");
        environment["HOME"] = (folder_ / "home").string();
        request.environment = std::move(environment);
        request.timeLimitSeconds = 300;
        runner_ = std::thread([request, cancellation = cancellation_] { runChildProcess(request, cancellation); });
    }
    ~ChromiumOnTheDesktop() {
        cancellation_->cancel();
        runner_.join();
    }

    // The browser's process, once its window shows.
    std::optional<std::int32_t> process() const {
        std::istringstream windows(runXdotool({"search", "--onlyvisible", "--class", "chromium"}));
        for (std::string window; windows >> window;) {
            const std::string pid = runXdotool({"getwindowpid", window});
            if (std::atoi(pid.c_str()) > 0) return std::atoi(pid.c_str());
        }
        return std::nullopt;
    }

private:
    kestrova::testing::TemporaryDirectory folder_;
    std::shared_ptr<ChildProcessCancellation> cancellation_ = std::make_shared<ChildProcessCancellation>();
    std::thread runner_;
};

class ElectronLikeDesktopTest : public RealInsertionDesktopTest {
protected:
    void SetUp() override {
        binary_ = chromiumBinary();
        if (!binary_) GTEST_SKIP() << "chromium is not installed";
        RealInsertionDesktopTest::SetUp();
    }

    std::optional<AccessibilityElement> focusedElement(std::int32_t process) {
        auto& ax = desktop_->interfaces().accessibility;
        auto focused = ax.copyAttributeValue(ax.applicationElement(process), "AXFocusedUIElement");
        if (!focused || !focused->get<AccessibilityElement>()) return std::nullopt;
        return *focused->get<AccessibilityElement>();
    }
    // The text of the application's focused element, when it is a field.
    std::optional<std::string> focusedText(std::int32_t process) {
        auto element = focusedElement(process);
        if (!element) return std::nullopt;
        auto value = desktop_->interfaces().accessibility.copyAttributeValue(*element, "AXValue");
        if (!value || !value->get<std::string>()) return std::nullopt;
        return *value->get<std::string>();
    }
    // Whether the application's focused element has the keyboard focus now: its window is the active one.
    bool hasKeyboardFocus(std::int32_t process) {
        auto element = focusedElement(process);
        if (!element) return false;
        auto focused = desktop_->interfaces().accessibility.copyAttributeValue(*element, "AXFocused");
        return focused && focused->get<bool>() && *focused->get<bool>();
    }
    std::optional<std::filesystem::path> binary_;
};

TEST_F(ElectronLikeDesktopTest, ChromiumIsElectronLikeAndIsReplacedBySelectAllAndPasteTheEditorByItsValue) {
    ChromiumOnTheDesktop chromium(*binary_);
    std::optional<std::int32_t> process;
    ASSERT_TRUE(runUntil([&] { return (process = chromium.process()).has_value(); }, 60)) << "no chromium window";
    const RunningApplication browser = desktop_->workspace().application(*process);
    const RunningApplication editor = desktop_->workspace().application(editorProcess());

    // The browser's identity names nothing Electron-like: only its toolkit tells.
    ASSERT_FALSE(AccessibilityActivator::isKnownElectronBundleIdentifier(browser.bundleIdentifier));
    activator_->activate(browser);
    EXPECT_TRUE(runUntil([&] { return activator_->isElectronLikeApp(browser); }, 60))
        << "toolkit: " << desktop_->interfaces().accessibility.toolkitName(
                              desktop_->interfaces().accessibility.applicationElement(*process)).value_or("<none>");
    EXPECT_FALSE(activator_->isElectronLikeApp(editor));

    // The browser's text area: select-all and paste, as for every Electron-like target.
    // The keys go out once the browser holds the keyboard focus (its field says so), as after the user's own switch.
    ASSERT_TRUE(desktop_->workspace().activate(browser));
    ASSERT_TRUE(runUntil([&] { return focusedText(*process) == "draft from the user" && hasKeyboardFocus(*process); }, 60))
        << focusedText(*process).value_or("<no field>");
    inserter_->replaceFocusedDraft("the browser's new draft", browser);
    EXPECT_EQ(inserter_->latestInsertionMethod(), std::optional(FocusedTextAccessMethod::keyboardInsert));
    EXPECT_TRUE(runUntil([&] { return focusedText(*process) == "the browser's new draft"; }, 10))
        << focusedText(*process).value_or("<no field>");

    // The editor's field: the value itself is written.
    ASSERT_TRUE(desktop_->workspace().activate(editor));
    ASSERT_TRUE(runUntil([&] { return focusedText(editorProcess()).has_value(); }, 10));
    inserter_->replaceFocusedDraft("the editor's new draft", editor);
    EXPECT_EQ(inserter_->latestInsertionMethod(), std::optional(FocusedTextAccessMethod::axSetValue));
    EXPECT_TRUE(runUntil([&] { return focusedText(editorProcess()) == "the editor's new draft"; }, 10))
        << focusedText(editorProcess()).value_or("<no field>");
}

} // namespace
} // namespace kestrova
