// First: the test framework before the X headers, whose macros (None, Bool) its templates would meet.
#include "RealInsertionDesktop.h"

#include <fstream>
#include <sstream>

#include "../../KestrovaPlatform/LinuxDesktop/ScriptedClipboardOwner.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;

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

} // namespace
} // namespace kestrova
