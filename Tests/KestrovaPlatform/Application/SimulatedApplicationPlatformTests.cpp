/*
 * Exercises the simulated desktop with no real user interface. Clicks are given as paths of menu
 * titles, alerts are answered from a script, and the termination and reopen handlers are plain
 * counters. A recording target keeps what arrives, so a click is checked twice: by the value it
 * returns and by the action delivered.
 */
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

// Joins action and represented object with a colon; a sender without an object leaves a bare colon
// at the end, as in "openSettingsMenu:".
struct RecordingTarget final : MenuActionTarget {
    std::vector<std::string> actions;
    void performMenuAction(const std::string& action, MenuItem& sender) override {
        actions.push_back(action + ":" + sender.representedObject.value_or(""));
    }
};

TEST(SimulatedApplicationPlatformTest, ClicksReachTheTargetOnlyForEnabledItemsWithAnAction) {
    SimulatedApplicationPlatform desktop;
    RecordingTarget target;
    auto menu = std::make_shared<Menu>();
    auto settings = std::make_shared<MenuItem>("Settings", "openSettingsMenu");
    settings->target = &target;
    auto language = std::make_shared<MenuItem>("Output language");
    auto submenu = std::make_shared<Menu>();
    auto english = std::make_shared<MenuItem>("English", "selectEnglishOutput");
    english->target = &target;
    english->representedObject = "english";
    submenu->addItem(english);
    language->submenu = submenu;
    // Has an action but no target, so a click on it must report false.
    auto noTarget = std::make_shared<MenuItem>("Welcome", "openWelcome");
    menu->addItem(settings);
    menu->addItem(MenuItem::separator());
    menu->addItem(language);
    menu->addItem(noTarget);
    desktop.makeSquareStatusItem()->setMenu(menu);

    struct Case {
        std::vector<std::string> path;
        bool sent;
    };
    const Case cases[] = {
        {{"Settings"}, true},
        {{"Output language"}, false},
        {{"Output language", "English"}, true},
        {{"Output language", "Chinese"}, false},
        {{"Welcome"}, false},
        {{"Missing"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktop.click(c.path), c.sent) << c.path.back();
    }
    settings->isEnabled = false;
    EXPECT_FALSE(desktop.click({"Settings"})) << "a disabled item does nothing";
    // Seven clicks were made above, and just the two reported as sent may appear here, in click
    // order.
    EXPECT_EQ(target.actions, (std::vector<std::string>{"openSettingsMenu:", "selectEnglishOutput:english"}));
}

TEST(SimulatedApplicationPlatformTest, AlertsAnswerAsScriptedAndTerminationRunsTheHandler) {
    SimulatedApplicationPlatform desktop;
    desktop.scriptAlertAnswers({1});
    EXPECT_EQ(desktop.runModal(Alert{AlertStyle::warning, "Quit?", "", {"Cancel", "Quit"}}), 1);
    // The script held a single answer, already used by the first alert, so this one falls back to
    // button 0.
    EXPECT_EQ(desktop.runModal(Alert{AlertStyle::informational, "Done", "", {"OK"}}), 0);
    EXPECT_EQ(desktop.alertsShown().size(), 2u);
    int terminations = 0;
    desktop.setTerminationHandler([&] { ++terminations; });
    desktop.terminate();
    EXPECT_TRUE(desktop.terminateWasRequested());
    EXPECT_EQ(terminations, 1);
    int reopened = 0;
    desktop.setReopenHandler([&] { ++reopened; });
    desktop.reopen();
    EXPECT_EQ(reopened, 1);
}

}  // namespace
}  // namespace kestrova
