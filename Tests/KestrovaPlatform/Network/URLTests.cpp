#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaPlatform/Network/Internal/CurlURLReading.h"
#include "KestrovaPlatform/Network/URL.h"

namespace kestrova {
namespace {

TEST(URLTests, ParsesAbsoluteURLsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string_view text;
        bool parses;
        const char* scheme;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"https with path", "https://cp.example.com/api/", true, "https", "cp.example.com", "/api/"},
        {"no path gets root", "https://cp.example.com", true, "https", "cp.example.com", "/"},
        {"scheme lower-cased", "HTTPS://cp.example.com/x", true, "https", "cp.example.com", "/x"},
        {"host case kept", "https://CP.Example.com/x", true, "https", "CP.Example.com", "/x"},
        {"loopback with port", "http://127.0.0.1:8443/v", true, "http", "127.0.0.1", "/v"},
        {"ipv6 host keeps brackets", "http://[::1]:80/", true, "http", "[::1]", "/"},
        {"ipv6 in its short form", "http://[0:0:0:0:0:0:0:1]/", true, "http", "[::1]", "/"},
        {"mapped ipv4 in ipv6", "http://[::ffff:127.0.0.1]/", true, "http", "[::ffff:127.0.0.1]", "/"},
        {"other schemes still parse", "ftp://files.example.com/a", true, "ftp", "files.example.com", "/a"},
        {"websocket", "wss://asr.example.com/asr/v2/1?x=1", true, "wss", "asr.example.com", "/asr/v2/1"},
        {"underscore and trailing dot", "https://a_b.example.com./", true, "https", "a_b.example.com.", "/"},
        {"query right after the host", "https://h.example?x=1", true, "https", "h.example", "/"},
        {"dot segments resolved", "https://h.example/a/./b/../../c/", true, "https", "h.example", "/c/"},
        {"dot segments cannot climb above the root", "https://h.example/../../etc", true, "https", "h.example", "/etc"},
        {"encoded dots stay as written", "https://h.example/%2e%2e/x", true, "https", "h.example", "/%2e%2e/x"},
        {"file without host", "file:///etc/hosts", true, "file", "", "/etc/hosts"},
        {"bare host name", "cp.example.com", false, "", "", ""},
        {"relative path", "/v1/asr", false, "", "", ""},
        {"empty", "", false, "", "", ""},
        {"inner space", "https://cp.example.com/a b", false, "", "", ""},
        {"garbage", "::::", false, "", "", ""},
        {"one slash", "http:/h.example/", false, "", "", ""},
        {"no slashes", "http:h.example", false, "", "", ""},
        {"scheme starting with a digit", "1http://h.example/", false, "", "", ""},
        {"no host", "http:///x", false, "", "", ""},
        {"nothing after the scheme", "https://", false, "", "", ""},
        {"credentials", "https://user:secret@h.example/", false, "", "", ""},
        {"loopback as user name", "http://127.0.0.1@evil.example/", false, "", "", ""},
        {"backslash in the host", "http://h.example\\evil.example/", false, "", "", ""},
        {"backslash in the path", "http://h.example/a\\b", false, "", "", ""},
        {"NUL", std::string_view("http://h.example/\0x", 19), false, "", "", ""},
        {"line break", "http://h.example/\r\nX-Injected: 1", false, "", "", ""},
        {"tab", "http://h.ex\tample/", false, "", "", ""},
        {"non-ASCII host", "http://h\xC3\xA9.example/", false, "", "", ""},
        {"percent in the host", "http://h%41.example/", false, "", "", ""},
        {"sub-delimiters in the host", "http://h!$.example/", false, "", "", ""},
        {"short ipv4", "http://127.1/", false, "", "", ""},
        {"hexadecimal ipv4", "http://0x7f.0.0.1/", false, "", "", ""},
        {"octal ipv4", "http://0177.0.0.1/", false, "", "", ""},
        {"ipv4 out of range", "http://256.0.0.1/", false, "", "", ""},
        {"numeric last label", "http://h.example.1/", false, "", "", ""},
        {"ipv6 zone", "http://[::1%25eth0]/", false, "", "", ""},
        {"unclosed ipv6", "http://[::1/", false, "", "", ""},
        {"text after ipv6", "http://[::1]x/", false, "", "", ""},
        {"not ipv6", "http://[example.com]/", false, "", "", ""},
        {"empty label", "http://a..example/", false, "", "", ""},
        {"leading dot", "http://.example/", false, "", "", ""},
        {"port zero", "http://h.example:0/", false, "", "", ""},
        {"port too large", "http://h.example:65536/", false, "", "", ""},
        {"port with sign", "http://h.example:+80/", false, "", "", ""},
        {"negative port", "http://h.example:-1/", false, "", "", ""},
        {"port with letters", "http://h.example:80a/", false, "", "", ""},
        {"two ports", "http://h.example:80:81/", false, "", "", ""},
        {"port on a file URL without host", "file://:80/x", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = URL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.parses) << (url ? url->absoluteString() : "");
        if (!url) continue;
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->path(), c.path);
    }
}

TEST(URLTests, RebuildsOneNormalForm) {
    struct Case {
        const char* text;
        const char* normal;
    };
    const Case cases[] = {
        {"https://cp.example.com", "https://cp.example.com/"},
        {"HTTP://h.example:0080/a/../b?x=1#top", "http://h.example:80/b?x=1#top"},
        {"https://h.example:443/", "https://h.example:443/"},
        {"https://h.example:/x", "https://h.example/x"},
        {"https://h.example/x?", "https://h.example/x"},
        {"https://h.example/x#", "https://h.example/x"},
        {"https://h.example#f", "https://h.example/#f"},
        {"http://[0::1]:9/", "http://[::1]:9/"},
        {"https://h.example/\xC3\xA9?q=\xC3\xA9", "https://h.example/\xC3\xA9?q=\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.normal);
        // The normal form reads as itself.
        EXPECT_EQ(URL::parse(url->absoluteString()), url);
    }
}

TEST(URLTests, ParsesPortAndQuery) {
    auto url = URL::parse("http://localhost:8080/base?x=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_FALSE(URL::parse("https://example.com/")->port().has_value());
    EXPECT_FALSE(URL::parse("https://example.com/?")->query().has_value());
    EXPECT_EQ(URL::parse("https://example.com/?a?b#c?d")->query(), "a?b");
}

TEST(URLTests, OnlyHTTPSOrThisMachineIsSecureOrLoopback) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"https://api.example.com/", true},  {"http://127.0.0.1:9/", true},     {"http://localhost/", true},
        {"http://[::1]/", true},             {"http://[0:0::1]/", true},         {"http://api.example.com/", false},
        {"http://127.0.0.1.example.com/", false}, {"http://localhost.example.com/", false},
        {"ws://127.0.0.1/", false},          {"http://127.0.0.2/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->isSecureOrLoopback(), c.expected);
    }
}

// The HTTP client hands the normal form to libcurl: libcurl must read the scheme, host, port, path and query the
// same way, or what callers checked is not what is contacted.
TEST(URLTests, LibcurlReadsTheNormalFormAlike) {
    const char* texts[] = {
        "https://cp.example.com",
        "HTTPS://CP.Example.com:0443/a/./b/../c?x=1&y=%20#frag",
        "http://127.0.0.1:8443/v1/asr/sessions?k=v",
        "http://[0:0:0:0:0:0:0:1]:80/",
        "http://[::ffff:127.0.0.1]/x",
        "https://a_b-c.example.com./%2e%2e/x<y>{}|^`\"",
        "https://h.example?x",
        "https://h.example/../../etc/passwd",
        "https://h.example/\xC3\xA9?q=\xC3\xA9",
        "wss://asr.example.com/asr/v2/1?secretid=a&signature=b%2Bc",
    };
    using curlurl::part;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::optional<URL> url = URL::parse(text);
        ASSERT_TRUE(url);
        const curlurl::Handle handle = curlurl::read(url->absoluteString());
        ASSERT_TRUE(handle);
        EXPECT_TRUE(curlurl::readsAlike(*url));
        EXPECT_EQ(part(handle.get(), CURLUPART_URL), url->absoluteString());
        EXPECT_EQ(part(handle.get(), CURLUPART_SCHEME), url->scheme());
        EXPECT_EQ(part(handle.get(), CURLUPART_HOST), url->host());
        EXPECT_EQ(part(handle.get(), CURLUPART_PORT),
                  url->port() ? std::optional<std::string>(std::to_string(*url->port())) : std::nullopt);
        EXPECT_EQ(part(handle.get(), CURLUPART_PATH), url->path());
        EXPECT_EQ(part(handle.get(), CURLUPART_QUERY), url->query());
    }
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
        {"https://cp.example.com/api", "/v1/ai", "https://cp.example.com/api/v1/ai"},
        {"http://127.0.0.1:9000/x?k=v", "v1/analytics/events", "http://127.0.0.1:9000/x/v1/analytics/events?k=v"},
        {"https://cp.example.com/api?k=v#f", "v1", "https://cp.example.com/api/v1?k=v#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.component);
        auto url = URL::parse(c.base);
        ASSERT_TRUE(url);
        const URL appended = url->appendingPathComponent(c.component);
        EXPECT_EQ(appended.absoluteString(), c.expected);
        EXPECT_EQ(URL::parse(appended.absoluteString()), appended);
    }
}

} // namespace
} // namespace kestrova
