// First: the test framework before the X headers, whose macros (None, Bool) its templates would meet.
#include "RealInsertionDesktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../../KestrovaPlatform/LinuxDesktop/ScriptedClipboardOwner.h"
#include "KestrovaCore/Insertion/VoiceSingleLineFieldPolicy.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;

// Our own GTK window, an entry above a text view, both starting with `initial`; `focus` ("entry" or "view") takes the
// keyboard focus. It records what both hold into `record` as JSON on every change.
class TextFieldsWindow {
public:
    TextFieldsWindow(const std::filesystem::path& record, const std::string& focus, const std::string& initial)
        : record_(record) {
        const char* source = std::getenv("KESTROVA_SOURCE_DIR");
        const std::string script = std::string(source ? source : ".") +
                                   "/Tests/KestrovaPlatform/LinuxDesktop/Fixtures/text_fields_window.py";
        pid_ = fork();
        if (pid_ == 0) {
            // The system interpreter: the GTK bindings are the distribution's package.
            execl("/usr/bin/python3", "python3", script.c_str(), record.c_str(), focus.c_str(), initial.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TextFieldsWindow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    TextFieldsWindow(const TextFieldsWindow&) = delete;
    TextFieldsWindow& operator=(const TextFieldsWindow&) = delete;
    pid_t pid() const { return pid_; }
    // What the widget ("entry" or "view") holds now; none before the window first recorded.
    std::optional<std::string> text(const std::string& widget) const {
        std::stringstream contents;
        contents << std::ifstream(record_).rdbuf();
        const auto parsed = nlohmann::json::parse(contents.str(), nullptr, false);
        if (!parsed.is_object() || !parsed.contains(widget) || !parsed[widget].is_string()) return std::nullopt;
        return parsed[widget].get<std::string>();
    }

private:
    std::filesystem::path record_;
    pid_t pid_ = -1;
};

// An xterm whose shell is a raw `cat` into `record`: every byte the terminal sends its program lands there as it
// comes (Ctrl+V would arrive as the byte 0x16).
class RecordingXterm {
public:
    explicit RecordingXterm(const std::filesystem::path& record) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("LC_ALL", "C.UTF-8", 1);
            execl("/usr/bin/xterm", "xterm", "-u8", "-geometry", "80x10+0+0", "-e", "/bin/sh", "-c",
                  "stty raw -echo; exec cat > \"$0\"", record.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~RecordingXterm() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    RecordingXterm(const RecordingXterm&) = delete;
    RecordingXterm& operator=(const RecordingXterm&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The dictation's last step on the real desktop, writing into the fixture's editor.
class RealDesktopInsertionTest : public RealInsertionDesktopTest {
protected:
    void SetUp() override {
        RealInsertionDesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        editor_ = desktop_->workspace().application(editorProcess());
        ASSERT_TRUE(desktop_->interfaces().workspace.activate(*editor_));
        ASSERT_TRUE(runUntil([&] { return field().has_value(); }));
    }

    std::optional<AccessibilityElement> field() {
        auto& ax = desktop_->interfaces().accessibility;
        auto value = ax.copyAttributeValue(ax.applicationElement(editorProcess()), "AXFocusedUIElement");
        if (!value || !value->get<AccessibilityElement>()) return std::nullopt;
        return *value->get<AccessibilityElement>();
    }
    std::string fieldText() {
        auto element = field();
        if (!element) return "<no field>";
        auto value = desktop_->interfaces().accessibility.copyAttributeValue(*element, "AXValue");
        return value && value->get<std::string>() ? *value->get<std::string>() : "<unreadable>";
    }
    std::optional<RunningApplication> editor_;
};

TEST_F(RealDesktopInsertionTest, DictatedTextLandsAtTheCaretAndTheUsersClipboardComesBack) {
    auto& ax = desktop_->interfaces().accessibility;
    const AccessibilityElement element = *field();
    ASSERT_TRUE(ax.setAttributeValue(element, "AXValue", AccessibilityValue("Dear team,  Thanks")));
    ASSERT_TRUE(ax.setAttributeValue(element, "AXSelectedTextRange", AccessibilityValue(AXRange{11, 0})));

    // What the user copied before dictating, from another program: two types.
    auto otherProgram = X11Clipboard::connect();
    ASSERT_TRUE(otherProgram);
    PasteboardItem copied;
    copied.representations = {{std::string(pasteboardTypeString), "the user's own copy"}, {"text/html", "<p>own</p>"}};
    otherProgram->clearContents();
    ASSERT_TRUE(otherProgram->writeObjects({copied}));

    const std::string dictated = "the report is ready \xE2\x9C\x85";
    inserter_->insert(dictated, editor_);
    EXPECT_TRUE(runUntil([&] { return fieldText() == "Dear team, " + dictated + " Thanks"; })) << fieldText();
    // The clipboard goes back to the user's item, every type of it.
    EXPECT_TRUE(runUntil([&] {
        auto items = otherProgram->pasteboardItems();
        return items && *items == std::vector<PasteboardItem>{copied};
    })) << otherProgram->string().value_or("<none>");
    EXPECT_EQ(fieldText(), "Dear team, " + dictated + " Thanks");
}

// The user copied from a program that takes longer to convert its image than our whole read of the clipboard may
// take: the clipboard cannot be saved whole, so it is left to that program, every type of it, and nothing is pasted
// over it (the paste is withheld and says why).
TEST_F(RealDesktopInsertionTest, AClipboardWithATypeSlowerThanTheWholeReadIsLeftWhole) {
    auto& ax = desktop_->interfaces().accessibility;
    const AccessibilityElement element = *field();
    ASSERT_TRUE(ax.setAttributeValue(element, "AXValue", AccessibilityValue("Dear team,")));
    ASSERT_TRUE(ax.setAttributeValue(element, "AXSelectedTextRange", AccessibilityValue(AXRange{10, 0})));
    desktoptesting::ScriptedClipboardOwner owner(
        {.types = {{"UTF8_STRING", "the user's text"}, {"image/png", "the user's image"}},
         .slowType = {{"image/png", PasteboardBorrower::snapshotReadSeconds * 2}}});
    ASSERT_TRUE(owner.owns());

    inserter_->insert("dictated", editor_);
    const auto log = temporary_ / "ContinuousRewrite.jsonl";
    auto logText = [&] {
        std::stringstream contents;
        contents << std::ifstream(log).rdbuf();
        return contents.str();
    };
    EXPECT_TRUE(runUntil([&] { return logText().find("pasteboard_unavailable") != std::string::npos; },
                         PasteboardBorrower::snapshotReadSeconds + 3));
    runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(owner.owns()) << "the user's clipboard was taken over";
    EXPECT_EQ(fieldText(), "Dear team,");
}

// The rewrite service's fallback joins the draft and the new speech with a blank line. A GTK entry keeps pasted or
// written line breaks as glyphs: the fresh read of the field must say it holds one line, so the join is a space.
TEST_F(RealDesktopInsertionTest, AFallbackJoinReachesAOneLineEntryWithoutLineBreaksAndATextViewUnchanged) {
    const std::string draft = "Invoice 4471 is due on Friday";
    const std::string joined = draft + "\n\nplease pay it by Monday";
    struct Case {
        std::string focus;
        bool singleLine;
        std::string expected;
    };
    const Case cases[] = {
        {"entry", true, draft + " please pay it by Monday"},
        {"view", false, joined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus);
        TextFieldsWindow window(temporary_ / ("fields-" + c.focus + ".json"), c.focus, draft);
        ASSERT_GT(window.pid(), 0);
        std::optional<RunningApplication> application;
        ASSERT_TRUE(runUntil(
            [&] {
                application = desktop_->workspace().application(window.pid());
                return application && desktop_->interfaces().workspace.activate(*application);
            },
            20.0))
            << "the text fields window never showed";
        std::optional<FocusedDraftSnapshot> snapshot;
        ASSERT_TRUE(runUntil(
            [&] {
                snapshot = inserter_->focusedDraftSnapshotResult(application);
                return snapshot && snapshot->text == draft;
            },
            20.0));
        EXPECT_EQ(snapshot->isSingleLine, c.singleLine);

        inserter_->replaceFocusedDraft(VoiceSingleLineFieldPolicy::insertionText(joined, snapshot->isSingleLine),
                                       application);
        EXPECT_TRUE(runUntil([&] { return window.text(c.focus) == c.expected; }))
            << window.text(c.focus).value_or("<nothing recorded>");
    }
}

// xterm pastes only the primary selection and passes Ctrl+V through as 0x16: the dictation is typed there as
// key presses, characters the keyboard layout lacks included, on one line, and reported sent but unverified.
TEST_F(RealDesktopInsertionTest, DictationReachesXtermAsTypedKeysOnOneLine) {
    if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed";
    const auto record = temporary_ / "terminal.txt";
    RecordingXterm xterm(record);
    ASSERT_GT(xterm.pid(), 0);
    std::optional<RunningApplication> application;
    ASSERT_TRUE(runUntil(
        [&] {
            application = desktop_->workspace().application(xterm.pid());
            return application && std::filesystem::exists(record) && desktop_->interfaces().workspace.activate(*application);
        },
        20.0))
        << "xterm never showed";
    auto recorded = [&] {
        std::stringstream contents;
        contents << std::ifstream(record, std::ios::binary).rdbuf();
        return contents.str();
    };

    std::optional<FocusedTextInserter::WriteOutcome> outcome;
    inserter_->insert("git log --oneline | grep -i \"Fix: ünïcode ✅\"\nand more", application,
                      [&](FocusedTextInserter::WriteOutcome result) { outcome = result; });
    EXPECT_TRUE(inserter_->latestInsertionWasTyped());
    const std::string expected = "git log --oneline | grep -i \"Fix: ünïcode ✅\" and more";
    EXPECT_TRUE(runUntil([&] { return outcome.has_value() && recorded() == expected; }, 20.0)) << recorded();
    EXPECT_EQ(outcome, FocusedTextInserter::WriteOutcome::sentUnverified);
    EXPECT_EQ(recorded().find('\x16'), std::string::npos) << "a paste key reached the terminal";
}

} // namespace
} // namespace kestrova
