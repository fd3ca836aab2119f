/*
 * Checks how window visibility becomes an application activation policy, and where a window is
 * placed on screen. The presence tests pass the coordinator a callback that logs each requested
 * policy and answers whether it was accepted, so the log shows both the calls made and the ones
 * held back. The placement test runs a table of pointer positions and screen lists against a
 * simulated window and compares the resulting origin.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/SettingsWindow/KestrovaWindowPresenceCoordinator.h"
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"

namespace kestrova {
namespace {

using Kind = KestrovaWindowPresenceCoordinator::WindowKind;
using Policy = ApplicationActivationPolicy;

TEST(WindowPresenceTest, EitherWindowVisibleMeansRegularAndNeitherMeansAccessoryWithOneCallPerChange) {
    std::vector<Policy> calls;
    KestrovaWindowPresenceCoordinator coordinator(Policy::accessory, [&](Policy policy) {
        calls.push_back(policy);
        return true;
    });
    // Showing the first window asks for regular. The next three calls leave at least one window
    // visible, so the log still holds one entry at the first check.
    coordinator.setVisible(true, Kind::settings);
    coordinator.setVisible(true, Kind::welcome);
    coordinator.setVisible(true, Kind::welcome);
    coordinator.setVisible(false, Kind::settings);
    EXPECT_EQ(calls, std::vector<Policy>{Policy::regular});
    coordinator.setVisible(false, Kind::welcome);
    coordinator.setVisible(false, Kind::welcome);
    EXPECT_EQ(calls, (std::vector<Policy>{Policy::regular, Policy::accessory}));
}

TEST(WindowPresenceTest, ARefusedPolicyIsRetriedByTheNextChangeThatWantsIt) {
    std::vector<Policy> calls;
    bool accept = false;
    KestrovaWindowPresenceCoordinator coordinator(Policy::accessory, [&](Policy policy) {
        calls.push_back(policy);
        return accept;
    });
    // The callback answers false, so the applied policy stays accessory although regular was asked
    // for. The second show wants regular again and, being accepted now, changes it.
    coordinator.setVisible(true, Kind::settings);
    EXPECT_EQ(coordinator.appliedPolicy(), Policy::accessory);
    accept = true;
    coordinator.setVisible(true, Kind::welcome);
    EXPECT_EQ(coordinator.appliedPolicy(), Policy::regular);
    EXPECT_EQ(calls, (std::vector<Policy>{Policy::regular, Policy::regular}));
}

TEST(WindowPlacementTest, TheWindowIsCentredInTheVisibleFrameOfThePointerScreen) {
    // Centring uses the second rectangle, the visible frame. For the left screen, x is (801 - 800)
    // / 2 = 0.5, rounded to 1, and y is (875 - 560) / 2 = 157.5, rounded to 158.
    const ScreenInfo left{1, "left", {0, 0, 801, 900}, {0, 0, 801, 875}, 1};
    const ScreenInfo right{2, "right", {801, 0, 1000, 800}, {801, 0, 1000, 780}, 1};
    struct Case {
        std::string name;
        ScreenPoint pointer;
        std::vector<ScreenInfo> screens;
        std::optional<ScreenInfo> windowScreen;
        std::optional<ScreenInfo> mainScreen;
        ScreenPoint expected;
    };
    const std::vector<Case> cases{
        {"halves away from zero", {10, 10}, {left, right}, std::nullopt, std::nullopt, {1, 158}},
        {"right edge belongs to the next screen", {801, 10}, {left, right}, std::nullopt, std::nullopt, {901, 110}},
        {"top edge is outside: the window's screen", {10, 900}, {left, right}, right, left, {901, 110}},
        {"outside every screen: the main screen", {-5, -5}, {left, right}, std::nullopt, left, {1, 158}},
        {"outside and nothing else: the first screen", {-5, -5}, {right, left}, std::nullopt, std::nullopt, {901, 110}},
        {"no screens at all: unchanged", {-5, -5}, {}, std::nullopt, std::nullopt, {7, 9}},
        {"negative half", {10, 10}, {{3, "odd", {-801, 0, 801, 600}, {-801, 0, 1, 560}, 1}}, std::nullopt, std::nullopt, {-1201, 0}},
    };
    for (const Case& test : cases) {
        SimulatedWindow window({"w", {800, 560}});
        // A starting origin that no screen would produce, so the case without screens can show the
        // window was left alone.
        window.setFrameOrigin({7, 9});
        window.setScreen(test.windowScreen);
        KestrovaWindowPlacement::centerOnPointerScreen(window, test.pointer, test.screens, test.mainScreen);
        EXPECT_EQ(window.frame().x, test.expected.x) << test.name;
        EXPECT_EQ(window.frame().y, test.expected.y) << test.name;
        EXPECT_EQ(window.frame().width, 800) << test.name;
    }
}

} // namespace
} // namespace kestrova
