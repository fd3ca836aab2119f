/*
 * Runs a table of environment values and info objects through the configuration loader and
 * compares the resulting base URL, or its absence. The environment variable takes precedence over
 * the info object as soon as it is set, even when its text is unusable. Accepted addresses come
 * back normalised: the scheme in lower case and a bare host with a trailing slash.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ControlPlane/KestrovaControlPlaneConfiguration.h"

namespace kestrova {
namespace {

TEST(KestrovaControlPlaneConfigurationTests, LoadsOnlyHTTPSOrLoopbackHTTP) {
    struct Case {
        const char* name;
        // An empty optional leaves the variable unset, which lets the info value through; an empty
        // string sets it and hides that value.
        std::optional<std::string> environmentValue;
        nlohmann::json info;
        const char* expected; // null: no control plane
    };
    const nlohmann::json noInfo = nlohmann::json::object();
    const nlohmann::json validInfo = {{"KestrovaControlPlaneURL", "https://info.example.com/cp"}};
    const Case cases[] = {
        {"https from the environment", "https://cp.example.com", noInfo, "https://cp.example.com/"},
        {"trimmed of spaces and line break", "  https://cp.example.com/base \n", noInfo, "https://cp.example.com/base"},
        {"scheme in capitals", "HTTPS://cp.example.com/", noInfo, "https://cp.example.com/"},
        {"http on 127.0.0.1 with a port", "http://127.0.0.1:8787", noInfo, "http://127.0.0.1:8787/"},
        {"http on localhost in capitals", "http://LOCALHOST/", noInfo, "http://LOCALHOST/"},
        {"http elsewhere", "http://cp.example.com", noInfo, nullptr},
        {"http on the IPv6 loopback", "http://[::1]:8787", noInfo, nullptr},
        {"http on another 127 address", "http://127.0.0.2", noInfo, nullptr},
        {"blank environment hides the info file", "   ", validInfo, nullptr},
        {"empty environment hides the info file", "", validInfo, nullptr},
        {"no scheme", "cp.example.com", noInfo, nullptr},
        {"unparsable", "https://cp example.com", noInfo, nullptr},
        {"ftp", "ftp://cp.example.com", noInfo, nullptr},
        {"ws", "ws://127.0.0.1:80", noInfo, nullptr},
        {"info file when the variable is absent", std::nullopt, validInfo, "https://info.example.com/cp"},
        {"info value that is a number", std::nullopt, {{"KestrovaControlPlaneURL", 42}}, nullptr},
        {"info value that is a Bool", std::nullopt, {{"KestrovaControlPlaneURL", true}}, nullptr},
        {"neither source", std::nullopt, noInfo, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment environment{{"HOME", "/nonexistent"}};
        // The key is added only for rows that have a value, since adding it with empty text would
        // test a different case.
        if (c.environmentValue) environment[KestrovaControlPlaneConfiguration::environmentKey] = *c.environmentValue;
        auto configuration = KestrovaControlPlaneConfiguration::load(environment, c.info);
        if (c.expected == nullptr) {
            // The streamed URL is evaluated only when the expectation fails, which is when a
            // configuration exists to be read.
            EXPECT_FALSE(configuration.has_value()) << configuration->baseURL.absoluteString();
        } else {
            // Stops the test here, before the next line would dereference an empty optional; the
            // remaining rows are then not run.
            ASSERT_TRUE(configuration.has_value());
            EXPECT_EQ(configuration->baseURL.absoluteString(), c.expected);
        }
    }
}

} // namespace
} // namespace kestrova
