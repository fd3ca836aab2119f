// The settings page's Accessibility permission request where the desktop's calls wait on other processes: the trust
// check is asked off the main thread, and an untrusted answer still opens the privacy pane.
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

} // namespace
} // namespace kestrova::testing
