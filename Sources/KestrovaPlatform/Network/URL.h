// An absolute URL (scheme, host, port, path, query) parsed and rebuilt with libcurl's URL parser, so what we check
// is exactly what the HTTP client will connect to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class URL {
public:
    // An absolute URL with a scheme ("https://host/path"); none for a relative or malformed text (spaces included).
    // Schemes the HTTP client does not speak still parse, so callers can refuse them by name.
    static std::optional<URL> parse(std::string_view text);

    // The normalised text, e.g. "https://example.com/" for "https://example.com".
    const std::string& absoluteString() const { return text_; }
    // Lower-cased scheme.
    const std::string& scheme() const { return scheme_; }
    // The host as written (brackets kept for IPv6 addresses); empty when the URL has none.
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // The path, at least "/".
    const std::string& path() const { return path_; }
    std::optional<std::string> query() const { return query_; }

    // This URL with `component` added to the path after exactly one "/" (a trailing slash of the path is not
    // doubled); slashes inside the component are kept, so "v1/asr/sessions" adds three segments. Query kept.
    URL appendingPathComponent(std::string_view component) const;

    // https, or http to this machine only ("127.0.0.1", "localhost", "[::1]"): where a secret may be sent.
    bool isSecureOrLoopback() const;

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    URL() = default;

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
};

} // namespace kestrova
