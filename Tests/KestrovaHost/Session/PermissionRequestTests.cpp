// The Accessibility permission where the desktop's calls wait on other processes: the settings page's request asks
// the trust check off the main thread and an untrusted answer still opens the privacy pane; the permission states the
// settings page, the welcome window and the shortcut show come from checks made off the main thread too.
#include <gtest/gtest.h>

#include "InsertionSessionFixture.h"

namespace kestrova::testing {
namespace {

class PermissionRequestWithWaitingAccessibility : public InsertionSessionTest {
public:
    PermissionRequestWithWaitingAccessibility() : InsertionSessionTest(true) {}
};

TEST_F(PermissionRequestWithWaitingAccessibility, TheTrustCheckIsAskedOffTheMainThreadAndThePaneStillOpens) {
    desktop.setAccessibilityTrusted(false);
    watching.reset();
    delegate().openAccessibilitySettings();
    ASSERT_TRUE(shell.pumpUntil([&] { return desktop.accessibilityPromptCount() == 1; }));
    // The pane opens 0.2 s after the answer came back.
    ASSERT_TRUE(shell.pumpUntil([&] {
        shell.advance(0.05);
        return !urlOpener->requestedURLs().empty();
    }));
    EXPECT_NE(urlOpener->requestedURLs().front().find("Privacy_Accessibility"), std::string::npos);
    EXPECT_EQ(watching.mainThreadCalls, 0);
    EXPECT_GT(watching.otherThreadCalls, 0);
}

TEST_F(PermissionRequestWithWaitingAccessibility, ThePermissionStatesShowTheTrustCheckedOffTheMainThread) {
    desktop.setAccessibilityTrusted(true);
    watching.reset();
    // Unknown until the first check answers, which counts as not trusted.
    EXPECT_FALSE(delegate().currentPermissionStates().accessibility);
    ASSERT_TRUE(shell.pumpUntil([&] { return delegate().currentPermissionStates().accessibility; }));
    // A trust taken away shows once a later check has answered.
    desktop.setAccessibilityTrusted(false);
    ASSERT_TRUE(shell.pumpUntil([&] { return !delegate().currentPermissionStates().accessibility; }));
    EXPECT_EQ(watching.mainThreadCalls, 0);
    EXPECT_GT(watching.otherThreadCalls, 0);
}

} // namespace
} // namespace kestrova::testing
