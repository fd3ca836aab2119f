/*
 * Runs a GTK window as a child process and checks what the accessibility adapter answers for a
 * password entry, for a plain entry and for an application that has been stopped. A test starts a
 * PasswordWindow, connects an X11Workspace and builds an AtspiAccessibility that asks that
 * workspace for the front process. The window is brought to the front before its focused element
 * is asked for; focusedEntry does this for the two entry tests. The record file comes from the
 * child, so the password test can compare the entry's text without going through accessibility.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using desktoptesting::eventually;

// Our own GTK window with a password entry (or a plain one), started and stopped by the test.
class PasswordWindow {
public:
    explicit PasswordWindow(const std::filesystem::path& record, bool plain = false) {
        const char* source = std::getenv("KESTROVA_SOURCE_DIR");
        // Built before the fork, so the child has little to do between fork and exec. Without the
        // variable the path is relative to the working directory.
        const std::string script =
            std::string(source ? source : ".") + "/Tests/KestrovaPlatform/LinuxDesktop/Fixtures/password_window.py";
        // A failed fork leaves -1 in pid_, which the tests reject with ASSERT_GT and the
        // destructor skips.
        pid_ = fork();
        if (pid_ == 0) {
            // The system interpreter: the GTK bindings are the distribution's package.
            execl("/usr/bin/python3", "python3", script.c_str(), record.c_str(), plain ? "plain" : "password",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the test process's exit
            // handlers or flushing its copied output buffers a second time.
            _exit(127);
        }
    }
    ~PasswordWindow() {
        if (pid_ <= 0) return;
        // The wait after the signal reaps the child, so none is left as a zombie; it blocks until
        // the child has ended.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A file that cannot be opened reads as an empty string, so a missing record fails the comparison
// with the expected text.
std::string contents(const std::filesystem::path& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// The window's entry once the window is in front and its application answers its focused element.
std::optional<AccessibilityElement> focusedEntry(const PasswordWindow& window, X11Workspace& workspace,
                                                 AtspiAccessibility& ax) {
    // The constructor returns while the child is still starting, so activation is retried until
    // there is a window to activate.
    if (!eventually([&] { return workspace.activate(workspace.application(window.pid())); }, 20.0)) {
        ADD_FAILURE() << "the window never showed";
        return std::nullopt;
    }
    std::optional<AccessibilityElement> field;
    // The result is not checked here: on a timeout field stays empty, and the caller's ASSERT_TRUE
    // catches that.
    eventually(
        [&] {
            auto focused = ax.copyAttributeValue(ax.applicationElement(window.pid()), "AXFocusedUIElement");
            if (!focused || !focused->get<AccessibilityElement>()) return false;
            field = *focused->get<AccessibilityElement>();
            return true;
        },
        20.0);
    return field;
}

TEST(PasswordFieldTest, APasswordFieldIsNeverReadNorWritten) {
    KESTROVA_REQUIRE_DESKTOP();
    kestrova::testing::TemporaryDirectory temp;
    const auto record = temp / "entry.txt";
    PasswordWindow window(record);
    ASSERT_GT(window.pid(), 0);
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    // The callback refers to workspace, which is declared first and therefore outlives ax.
    AtspiAccessibility ax([&] { return workspace->frontmostProcessIdentifier(); });
    const std::optional<AccessibilityElement> entry = focusedEntry(window, *workspace, ax);
    ASSERT_TRUE(entry);
    const AccessibilityElement field = *entry;
    // The starting text is checked first, so that the same comparison at the end shows the refused
    // writes changed nothing.
    ASSERT_EQ(contents(record), "hunter2");

    // Role and subrole stay readable on a password field. The role is the one a plain entry has,
    // so the subrole alone tells the two apart here.
    auto subrole = ax.copyAttributeValue(field, "AXSubrole");
    ASSERT_TRUE(subrole && subrole->get<std::string>());
    EXPECT_EQ(*subrole->get<std::string>(), "AXSecureTextField");
    auto role = ax.copyAttributeValue(field, "AXRole");
    ASSERT_TRUE(role && role->get<std::string>());
    EXPECT_EQ(*role->get<std::string>(), "AXTextField");
    // The character count and the ranges are refused along with the text, since a count would
    // already give away the password's length.
    for (const char* attribute : {"AXValue", "AXSelectedText", "AXNumberOfCharacters", "AXSelectedTextRange",
                                  "AXSelectedTextRanges", "AXVisibleCharacterRange"}) {
        SCOPED_TRACE(attribute);
        EXPECT_FALSE(ax.copyAttributeValue(field, attribute));
    }
    EXPECT_FALSE(ax.copyParameterizedAttributeValue(field, "AXStringForRange", AccessibilityValue(AXRange{0, 3})));
    EXPECT_EQ(ax.isAttributeSettable(field, "AXValue"), false);
    EXPECT_FALSE(ax.setAttributeValue(field, "AXValue", AccessibilityValue("changed")));
    // A range from 0 to 7 would span all seven characters of "hunter2".
    EXPECT_FALSE(ax.setAttributeValue(field, "AXSelectedTextRange", AccessibilityValue(AXRange{0, 7})));
    // The system-wide focused element is the same field, and it answers no text either.
    auto focused = ax.copyAttributeValue(ax.systemWideElement(), "AXFocusedUIElement");
    ASSERT_TRUE(focused && focused->get<AccessibilityElement>());
    EXPECT_FALSE(ax.copyAttributeValue(*focused->get<AccessibilityElement>(), "AXValue"));
    EXPECT_EQ(contents(record), "hunter2");
}

TEST(PasswordFieldTest, APlainEntryIsAnEditableTextFieldOfOneLine) {
    // Whether a text element is editable and whether it holds one line decide its role name together.
    KESTROVA_REQUIRE_DESKTOP();
    kestrova::testing::TemporaryDirectory temp;
    PasswordWindow window(temp / "entry.txt", true);
    ASSERT_GT(window.pid(), 0);
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    AtspiAccessibility ax([&] { return workspace->frontmostProcessIdentifier(); });
    const std::optional<AccessibilityElement> field = focusedEntry(window, *workspace, ax);
    ASSERT_TRUE(field);
    // An absent attribute and a value of another type both become nullopt, so comparing with a
    // string also checks the type.
    const auto text = [&](const char* attribute) -> std::optional<std::string> {
        auto value = ax.copyAttributeValue(*field, attribute);
        if (!value || !value->get<std::string>()) return std::nullopt;
        return *value->get<std::string>();
    };
    const auto flag = [&](const char* attribute) -> std::optional<bool> {
        auto value = ax.copyAttributeValue(*field, attribute);
        if (!value || !value->get<bool>()) return std::nullopt;
        return *value->get<bool>();
    };
    EXPECT_EQ(text("AXRole"), "AXTextField");
    EXPECT_EQ(flag("AXSingleLine"), true);
    EXPECT_EQ(flag("AXEditable"), true);
    EXPECT_EQ(text("AXValue"), "plain words");
    EXPECT_EQ(text("AXSubrole"), std::nullopt);
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// An application that stops answering (here: stopped by a signal) costs a caller an empty answer, not a hang, and
// answers again once it runs.
TEST(FrozenApplicationTest, CallsToAStoppedApplicationReturnEmptyAndItAnswersAgainWhenItRuns) {
    KESTROVA_REQUIRE_DESKTOP();
    kestrova::testing::TemporaryDirectory temp;
    PasswordWindow window(temp / "entry.txt");
    ASSERT_GT(window.pid(), 0);
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(eventually([&] { return workspace->activate(workspace->application(window.pid())); }, 20.0));
    AtspiAccessibility ax([&] { return workspace->frontmostProcessIdentifier(); });
    const AccessibilityElement application = ax.applicationElement(window.pid());
    // Waits until the application has answered once, so that the empty answers below come from the
    // stop and not from a slow start.
    ASSERT_TRUE(eventually([&] { return ax.copyAttributeValue(application, "AXFocusedUIElement").has_value(); }, 20.0));
    auto windows = [&] { return ax.copyAttributeValue(application, "AXWindows"); };
    ASSERT_TRUE(windows());

    // SIGSTOP cannot be caught or ignored: the process still exists and keeps its connections
    // open, but serves nothing.
    ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
    // These are EXPECTs so that a failure still reaches SIGCONT. A stopped process does not act on
    // SIGTERM, and the window's destructor would wait for it.
    EXPECT_FALSE(ax.copyAttributeValue(application, "AXWindows"));
    EXPECT_FALSE(ax.copyAttributeValue(application, "AXFocusedUIElement"));
    ASSERT_EQ(kill(window.pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return windows().has_value(); }, 20.0));
}

} // namespace
} // namespace kestrova
