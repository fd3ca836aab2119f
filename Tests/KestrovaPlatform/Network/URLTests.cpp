#include <gtest/gtest.h>

#include "KestrovaPlatform/Network/URL.h"

namespace kestrova {
namespace {

TEST(URLTests, ParsesAbsoluteURLsAndRefusesTheRest) {
    struct Case {
        const char* name;
        const char* text;
        bool parses;
        const char* scheme;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"https with path", "https://cp.example.com/api/", true, "https", "cp.example.com", "/api/"},
        {"no path gets root", "https://cp.example.com", true, "https", "cp.example.com", "/"},
        {"scheme lower-cased", "HTTPS://cp.example.com/x", true, "https", "cp.example.com", "/x"},
        {"loopback with port", "http://127.0.0.1:8443/v", true, "http", "127.0.0.1", "/v"},
        {"ipv6 host keeps brackets", "http://[::1]:80/", true, "http", "[::1]", "/"},
        {"other schemes still parse", "ftp://files.example.com/a", true, "ftp", "files.example.com", "/a"},
        {"bare host name", "cp.example.com", false, "", "", ""},
        {"relative path", "/v1/asr", false, "", "", ""},
        {"empty", "", false, "", "", ""},
        {"inner space", "https://cp.example.com/a b", false, "", "", ""},
        {"garbage", "::::", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = URL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.parses);
        if (!url) continue;
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->path(), c.path);
    }
}

TEST(URLTests, ParsesPortAndQuery) {
    auto url = URL::parse("http://localhost:8080/base?x=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_FALSE(URL::parse("https://example.com/")->port().has_value());
}

TEST(URLTests, AppendingPathComponentAddsExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* component;
        const char* expected;
    };
    const Case cases[] = {
        {"https://cp.example.com", "v1/asr/sessions", "https://cp.example.com/v1/asr/sessions"},
        {"https://cp.example.com/", "v1/asr/sessions", "https://cp.example.com/v1/asr/sessions"},
        {"https://cp.example.com/api", "v1/ai", "https://cp.example.com/api/v1/ai"},
        {"https://cp.example.com/api/", "v1/ai", "https://cp.example.com/api/v1/ai"},
        {"http://127.0.0.1:9000/x?k=v", "v1/analytics/events", "http://127.0.0.1:9000/x/v1/analytics/events?k=v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.component);
        auto url = URL::parse(c.base);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->appendingPathComponent(c.component).absoluteString(), c.expected);
    }
}

} // namespace
} // namespace kestrova
