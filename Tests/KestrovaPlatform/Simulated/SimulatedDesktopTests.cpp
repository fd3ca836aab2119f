/*
 * Drives the simulated desktop the way an application would, through its accessibility, pasteboard
 * and key event interfaces, and checks the effect on its elements. The fixture holds one front
 * application with a window and a focused text field; key events go to whichever field has focus,
 * and reads go through an element handle. Text positions are UTF-16 units throughout. Tests may
 * point the field member at another element, and the read helper follows it.
 */
#include <gtest/gtest.h>

#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"

namespace kestrova {
namespace {

class SimulatedDesktopTest : public ::testing::Test {
public:
    // Order matters: the window needs its application, the field needs its window, and focus needs
    // the field. The selection {0, 5} covers "héllo", where é is a single UTF-16 unit although it
    // takes two bytes in UTF-8.
    SimulatedDesktopTest() : desktop(queue) {
        desktop.addApplication({RunningApplication{7, "com.example.app", "App", std::nullopt}});
        window = desktop.addWindow(7, SimulatedDesktop::ElementSpec{});
        SimulatedDesktop::ElementSpec spec;
        spec.role = "AXTextField";
        spec.hasText = true;
        spec.text = "héllo 😀 world";
        spec.selection = {0, 5};
        spec.reportsCharacterCount = true;
        spec.valueSettable = true;
        field = desktop.addElement(window, spec);
        desktop.setFocusedElement(7, field);
        desktop.setFrontmostApplication(7);
    }
    // Posts a press and a release, so one command adds two entries to the recorded keys.
    void command(KeyCode key) {
        desktop.keyEventPoster().postKeyEvent(key, true, eventflags::maskCommand);
        desktop.keyEventPoster().postKeyEvent(key, false, eventflags::maskCommand);
    }
    std::optional<AccessibilityValue> read(const char* attribute) {
        return desktop.accessibility().copyAttributeValue(AccessibilityElement(field), attribute);
    }

    // Must stay ahead of the desktop, which is constructed with a reference to it.
    ManualMainQueue queue;
    SimulatedDesktop desktop;
    SimulatedDesktop::ElementID window = 0;
    SimulatedDesktop::ElementID field = 0;
};

TEST_F(SimulatedDesktopTest, CommandKeysActOnTheFrontApplicationsFocusedField) {
    // Copy takes the selection (UTF-16 range), select-all and paste replace, undo takes back our paste only.
    std::int64_t before = desktop.pasteboard().changeCount();
    command(8);
    EXPECT_EQ(desktop.pasteboard().string(), std::optional<std::string>("héllo"));
    EXPECT_EQ(desktop.pasteboard().changeCount(), before + 1);
    // "héllo " fills units 0 to 5, and the emoji is a surrogate pair at 6 and 7, hence a range of
    // length 2.
    desktop.setSelection(field, AXRange{6, 2});
    EXPECT_EQ(read("AXSelectedText"), std::optional<AccessibilityValue>("😀"));
    // Key 0 selects the whole text and key 9 pastes the copied "héllo" over it. Key 6 then
    // restores the text from before the paste.
    command(0);
    command(9);
    EXPECT_EQ(desktop.text(field), "héllo");
    command(6);
    EXPECT_EQ(desktop.text(field), "héllo 😀 world");
    command(6); // nothing more of ours to undo
    EXPECT_EQ(desktop.text(field), "héllo 😀 world");
    // Keys without Command type nothing; everything is recorded with the front process.
    desktop.keyEventPoster().postKeyEvent(9, true, 0);
    EXPECT_EQ(desktop.text(field), "héllo 😀 world");
    // Five commands at two events each, plus the single press without Command, make 11.
    EXPECT_EQ(desktop.postedKeys().size(), 11u);
    EXPECT_EQ(desktop.postedKeys().back().frontmostProcess, std::optional<std::int32_t>(7));
}

TEST_F(SimulatedDesktopTest, SecureFieldTextNeverLeavesThePlatform) {
    SimulatedDesktop::ElementSpec spec;
    spec.role = "AXTextField";
    spec.subrole = "AXSecureTextField";
    spec.hasText = true;
    spec.secure = true;
    spec.text = "hunter2";
    spec.selection = {0, 7};
    spec.answersStringForRange = true;
    // Replaces the fixture's field, so the read helper below asks the secure element.
    field = desktop.addElement(window, spec);
    desktop.setFocusedElement(7, field);
    EXPECT_FALSE(read("AXValue"));
    EXPECT_FALSE(read("AXSelectedText"));
    // This element is set up to answer string-for-range queries, so the refusal here comes from
    // its being secure and not from lacking the attribute.
    EXPECT_FALSE(desktop.accessibility().copyParameterizedAttributeValue(AccessibilityElement(field), "AXStringForRange",
                                                                         AccessibilityValue(AXRange{0, 7})));
    desktop.userCopies({});
    command(8);
    // The whole text is selected, yet the copy command puts nothing on the pasteboard.
    EXPECT_FALSE(desktop.pasteboard().string());
    // The field still takes a paste.
    desktop.pasteboard().clearContents();
    desktop.pasteboard().setString("pw");
    // An empty range at 7, just after the last character of "hunter2", makes the paste append
    // instead of replace.
    desktop.setSelection(field, AXRange{7, 0});
    command(9);
    EXPECT_EQ(desktop.text(field), "hunter2pw");
}

TEST_F(SimulatedDesktopTest, UntrustedProcessReadsNothingAndElectronLikeAppsWaitForManualAccessibility) {
    desktop.setAccessibilityTrusted(false);
    EXPECT_FALSE(read("AXValue"));
    EXPECT_FALSE(desktop.accessibility().isAttributeSettable(AccessibilityElement(field), "AXValue"));
    EXPECT_FALSE(desktop.accessibility().isProcessTrustedWithPrompt());
    // Asking with a prompt is counted even though the answer is still no.
    EXPECT_EQ(desktop.accessibilityPromptCount(), 1);
    desktop.setAccessibilityTrusted(true);

    // The trailing true makes this application withhold its elements' values until
    // AXManualAccessibility is set on its application element, as the two reads below show.
    desktop.addApplication({RunningApplication{8, "com.todesktop.x", "X", std::nullopt}, true});
    SimulatedDesktop::ElementSpec text;
    text.role = "AXTextArea";
    text.hasText = true;
    text.text = "draft";
    auto element = desktop.addElement(desktop.addWindow(8, {}), text);
    auto& ax = desktop.accessibility();
    EXPECT_FALSE(ax.copyAttributeValue(AccessibilityElement(element), "AXValue"));
    ax.setAttributeValue(ax.applicationElement(8), "AXManualAccessibility", AccessibilityValue(true));
    EXPECT_EQ(ax.copyAttributeValue(AccessibilityElement(element), "AXValue"), std::optional<AccessibilityValue>("draft"));
}

TEST_F(SimulatedDesktopTest, SlowElementsCostAccessibilityTime) {
    ManualClock clock;
    desktop.setAccessibilityClock(&clock);
    SimulatedDesktop::ElementSpec slow;
    slow.role = "AXGroup";
    slow.readCostSeconds = 0.05;
    auto element = desktop.addElement(window, slow);
    double before = clock.uptime();
    desktop.accessibility().copyAttributeValue(AccessibilityElement(element), "AXRole");
    desktop.accessibility().copyAttributeValue(AccessibilityElement(element), "AXChildren");
    // Two reads at 0.05 seconds each move the manual clock by 0.1; the tolerance only absorbs
    // floating-point rounding.
    EXPECT_NEAR(clock.uptime() - before, 0.1, 1e-9);
}

} // namespace
} // namespace kestrova
