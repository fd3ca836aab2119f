// An absolute URL (scheme, host, port, path, query) parsed strictly and rebuilt in one normal form, which the HTTP
// and WebSocket clients connect to as it is: what callers check (scheme, host) is what the clients use. Text that
// readers could take in more than one way is refused rather than guessed at (see parse).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class URL {
public:
    // An absolute URL with a scheme and "//" ("https://host/path"); none for a relative or malformed text. Refused:
    // control characters, spaces and backslashes anywhere; credentials ("user@host"); a host that is not a name of
    // letters, digits, '-', '_' and dots, a bracketed IPv6 address or, when its last part is a number, an IPv4
    // address in four decimal parts ("127.1" and "0x7f.0.0.1" are refused); a port outside 1...65535. Only "file"
    // URLs may have no host. The scheme is lower-cased, an IPv6 address written in its usual short form, leading
    // zeros of the port dropped, "." and ".." segments of the path resolved; an empty query or fragment is dropped.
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
    // doubled); slashes inside the component are kept, so "v1/asr/sessions" adds three segments. Query and
    // fragment kept.
    URL appendingPathComponent(std::string_view component) const;

    // https, or http to this machine only ("127.0.0.1", "localhost", "[::1]"): where a secret may be sent.
    bool isSecureOrLoopback() const;

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    URL() = default;
    void compose();

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::string fragment_;
};

} // namespace kestrova
