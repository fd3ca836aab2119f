#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/Internal/AtspiThread.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "Support/PythonChild.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;
using desktoptesting::eventually;
using desktoptesting::fixtureScript;

std::optional<AccessibilityElement> focusedElement(AtspiAccessibility& ax, std::int32_t process) {
    auto focused = ax.copyAttributeValue(ax.applicationElement(process), "AXFocusedUIElement");
    if (!focused || !focused->get<AccessibilityElement>()) return std::nullopt;
    return *focused->get<AccessibilityElement>();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stopped application (our own GTK window under SIGSTOP) beside the responsive editor: a burst of reads of the
// stopped one's field costs one deadline, not one per read, and the editor read right after it answers.
TEST(FrozenApplicationTest, AFrozenApplicationCostsOneDeadlinePerBurstAndNeverHoldsUpAnother) {
    KESTROVA_REQUIRE_DESKTOP();
    kestrova::testing::TemporaryDirectory temp;
    auto workspace = X11Workspace::connect();
    ASSERT_TRUE(workspace);
    AtspiAccessibility ax([&] { return workspace->frontmostProcessIdentifier(); });

    // The editor's field, found while the editor is in front (a field counts as focused in the active window only).
    ASSERT_TRUE(workspace->activate(workspace->application(editorProcess())));
    std::optional<AccessibilityElement> editorField;
    ASSERT_TRUE(eventually([&] { return (editorField = focusedElement(ax, editorProcess())).has_value(); }));
    ASSERT_TRUE(ax.setAttributeValue(*editorField, "AXValue", AccessibilityValue("still answering")));

    testing::PythonChild window(fixtureScript("text_fields_window.py"), {(temp / "fields.json").string(), "view", "frozen draft"});
    ASSERT_GT(window.pid(), 0);
    ASSERT_TRUE(eventually([&] { return workspace->activate(workspace->application(window.pid())); }, 20.0))
        << "the window never showed";
    std::optional<AccessibilityElement> frozenField;
    ASSERT_TRUE(eventually([&] { return (frozenField = focusedElement(ax, window.pid())).has_value(); }, 20.0));
    auto before = ax.copyAttributeValue(*frozenField, "AXValue");
    ASSERT_TRUE(before && before->get<std::string>());
    EXPECT_EQ(*before->get<std::string>(), "frozen draft");
    // libatspi gives an application it learned of lately the rest of a longer start-up time to answer, which would
    // hold the first read past its deadline: the window is stopped only once it is past that.
    std::this_thread::sleep_for(std::chrono::duration<double>(linuxdesktop::AtspiThread::startupTimeoutSeconds));

    ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Once the mark has run out, the next burst meets the stopped application afresh.
        if (round > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(AtspiAccessibility::unresponsiveSeconds + 0.3));
        }
        const auto burstStarted = std::chrono::steady_clock::now();
        for (int read = 0; read < 5; ++read) EXPECT_FALSE(ax.copyAttributeValue(*frozenField, "AXValue"));
        // One deadline, not five: the application is marked at its first call that timed out, the reads queued
        // behind it are not made.
        EXPECT_LT(secondsSince(burstStarted), 2 * AtspiAccessibility::callDeadlineSeconds);
        auto editorValue = ax.copyAttributeValue(*editorField, "AXValue");
        ASSERT_TRUE(editorValue && editorValue->get<std::string>()) << "the responsive editor did not answer";
        EXPECT_EQ(*editorValue->get<std::string>(), "still answering");
    }
    ASSERT_EQ(kill(window.pid(), SIGCONT), 0);
    // A stopped application that wakes up answers again once its mark runs out.
    EXPECT_TRUE(eventually(
        [&] {
            auto value = ax.copyAttributeValue(*frozenField, "AXValue");
            return value && value->get<std::string>() && *value->get<std::string>() == "frozen draft";
        },
        AtspiAccessibility::unresponsiveSeconds + 5.0));
}

} // namespace
} // namespace kestrova
