/*
 * Checks that openFirstAvailableURL tries a list in order, stops at the first URL the opener
 * accepts and passes over text that is not a URL, using an opener that records requests.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/Settings/SystemPermissionRequester.h"

namespace kestrova {
namespace {

TEST(SystemPermissionRequester, OpensTheFirstURLThatOpensAndSkipsTextThatIsNoURL) {
    const auto& panes = SystemPermissionRequester::accessibilityPrivacyPaneURLs();
    ASSERT_EQ(panes.size(), 2u);
    EXPECT_NE(panes[0].find("com.apple.preference.security?Privacy_Accessibility"), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::vector<std::string> accepted;
        std::vector<std::string> expectedRequests;
    };
    // Refused requests are recorded too: with only panes[1] accepted, both panes appear. "not a
    // url" and "://broken" must never reach the opener.
    const Case cases[] = {
        {"older form opens", {"not a url", panes[0], panes[1]}, {panes[0]}, {panes[0]}},
        {"newer form after the older fails", {panes[0], panes[1]}, {panes[1]}, {panes[0], panes[1]}},
        {"nothing opens", {panes[0], "://broken", panes[1]}, {}, {panes[0], panes[1]}},
        {"empty list", {}, {}, {}},
    };
    for (const Case& c : cases) {
        RecordingWorkspaceURLOpener opener;
        for (const auto& url : c.accepted) opener.acceptURL(url);
        SystemPermissionRequester::openFirstAvailableURL(c.urls, opener);
        EXPECT_EQ(opener.requestedURLs(), c.expectedRequests) << c.name;
    }
}

} // namespace
} // namespace kestrova
