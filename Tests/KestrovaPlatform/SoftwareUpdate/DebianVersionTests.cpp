/*
 * Holds the Debian version comparison to the answers of the installed dpkg, so the expected order
 * is not written down here but asked for at run time. Each pair is compared in both directions by
 * both sides. A separate table fixes which strings count as valid versions, and needs no dpkg.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KestrovaPlatform/SoftwareUpdate/DebianVersion.h"

namespace kestrova {
namespace {

// dpkg's own answer to "a lt b", without a shell between.
bool dpkgSaysLess(const std::string& a, const std::string& b) {
    // Arguments go to dpkg as they are, so characters such as ~ need no quoting. If dpkg cannot be
    // started, the child leaves with 127 through _exit, which skips the test program's own exit
    // handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("dpkg", "dpkg", "--compare-versions", a.c_str(), "lt", b.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // dpkg exits with 0 for true and 1 for false; anything higher is an error, not an answer.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "dpkg could not compare " << a << " and " << b;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DebianVersion, OrdersVersionsExactlyAsDpkgDoes) {
    // The pairs cover numeric runs (0.10.0 is above 0.9.9 because 10 > 9), leading zeros, epochs
    // that outweigh the rest, revisions, and the tilde, which sorts even before the end of the
    // string.
    const std::pair<const char*, const char*> pairs[] = {
        {"0.1.0", "0.2.0"},           {"0.10.0", "0.9.9"},       {"1.0", "1.0.0"},
        {"1.0~rc1", "1.0"},           {"1.0~rc1", "1.0~rc2"},    {"1.0~~", "1.0~"},
        {"1.0~", "1.0"},              {"1.0", "1.0+b1"},         {"1.0a", "1.0"},
        {"1.0a", "1.0+"},             {"1.0.", "1.0+"},          {"1.0-1", "1.0-2"},
        {"1.0-10", "1.0-9"},          {"1.0-1", "1.0"},          {"1:0.1", "2.0"},
        {"2:0.1", "1:9.9"},           {"0:1.0", "1.0"},          {"1.01", "1.1"},
        {"1.001", "1.1"},             {"1.2.3-1ubuntu1", "1.2.3-1"}, {"7.6p2-4", "7.6-0"},
        {"1.0.3-3", "1.0-1"},         {"1.3", "1.2.2-2"},        {"1.3", "1.2.2"},
        {"0-pre", "0-pre"},           {"0-pre", "0-pree"},       {"1.1.6r2-2", "1.1.6r-1"},
        {"2.6b2-1", "2.6b-2"},        {"98.1p5-1", "98.1-pre2-b6-2"}, {"0.4a6-2", "0.4-1"},
        {"1:3.0.5+dfsg-1", "1:3.0.5-1"}, {"0.1.0-1", "0.1.0+git20260101-1"},
    };
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(std::string(a) + " vs " + b);
        ASSERT_TRUE(debianVersion::isValid(a));
        ASSERT_TRUE(debianVersion::isValid(b));
        EXPECT_EQ(debianVersion::compare(a, b) < 0, dpkgSaysLess(a, b));
        EXPECT_EQ(debianVersion::compare(b, a) < 0, dpkgSaysLess(b, a));
        // Equality is dpkg denying "less" both ways, as for 0:1.0 and 1.0, where a missing epoch
        // counts as 0.
        EXPECT_EQ(debianVersion::compare(a, b) == 0, !dpkgSaysLess(a, b) && !dpkgSaysLess(b, a));
    }
}

TEST(DebianVersion, AcceptsOnlyWhatDpkgAccepts) {
    struct Case {
        const char* version;
        bool valid;
    };
    // The rejected strings include an empty one, one not starting with a digit, an empty revision
    // after the hyphen, an epoch that is missing or not a number, and characters outside the
    // permitted set: space, underscore and slash.
    const Case cases[] = {
        {"0.1.0", true},    {"1:2.0-3", true}, {"2.0~rc1+dfsg-1.1", true}, {"", false},
        {"a1.0", false},    {"1.0-", false},   {"x:1.0", false},           {"1.0 beta", false},
        {"1.0-1_2", false}, {":1.0", false},   {"1.0/../2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debianVersion::isValid(c.version), c.valid) << c.version;
    }
}

} // namespace
} // namespace kestrova
