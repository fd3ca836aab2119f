/*
 * Turns text into a URL object by cutting it at its delimiters, checking each piece and storing it
 * in normal form; a piece that fails its check ends the parse with no URL. The helpers in the
 * unnamed namespace check or rewrite one piece each, and parse calls them from left to right:
 * scheme, host, port, then fragment, query and path. Both parse and appendingPathComponent finish
 * with compose, which rebuilds the full text from the stored parts. Equality compares that text,
 * so it must be rebuilt after a part changes.
 */
#include "KestrovaPlatform/Network/URL.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "KestrovaPlatform/Base/ASCII.h"

namespace kestrova {
namespace {

// Plain ASCII ranges, independent of the locale: bytes of UTF-8 sequences are neither letters nor
// digits, so a host or scheme holding them is refused.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// No part of a URL may hold controls, spaces or DEL; nor a backslash, which browsers read as a slash and others not.
bool isRefusedAnywhere(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "<= 0x20" test; as
    // unsigned they are not refused here.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '\\';
}

bool isScheme(std::string_view scheme) {
    if (scheme.empty() || !isLetter(scheme.front())) return false;
    return std::all_of(scheme.begin(), scheme.end(),
                       [](char c) { return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// "[::1]" for "0:0::1": the form resolvers and libcurl write. Zone identifiers are refused.
std::optional<std::string> canonicalIPv6(std::string_view literal) {
    // INET6_ADDRSTRLEN counts the terminating zero, so a literal of that length or more cannot be
    // an address.
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string text(literal);
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
    char canonical[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr) return std::nullopt;
    return "[" + std::string(canonical) + "]";
}

// Letters, digits, '-' and '_' in dot-separated labels (one trailing dot allowed). Resolvers read a name whose last
// label is a number as an IPv4 address, in any of several spellings ("127.1", "0x7f.1", "0177.0.0.1"): such a host
// is taken only as the four decimal parts everyone reads alike.
bool isHostName(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
    const bool allowed = std::all_of(host.begin(), host.end(), [](char c) {
        return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
    });
    if (!allowed) return false;
    std::string_view last = host;
    // For "127.0.0.1." the last label is then "1", so the host counts as numeric, and inet_pton
    // below refuses it for its trailing dot. The checks above leave at least one character in the
    // label.
    if (last.back() == '.') last.remove_suffix(1);
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
    const bool hexadecimal = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    const bool numeric = hexadecimal || std::all_of(last.begin(), last.end(), isDigit);
    if (!numeric) return true;
    const std::string text(host);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    char canonical[INET_ADDRSTRLEN] = {};
    // Writing the address back and comparing refuses any spelling inet_pton might accept that is
    // not the usual one, such as parts with leading zeros.
    return ::inet_ntop(AF_INET, &address, canonical, sizeof canonical) != nullptr && text == canonical;
}

// 1...65535 in decimal digits, leading zeros allowed.
std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Checked before the sum, which therefore stays at 99999 or less and cannot overflow. "00443"
    // has become "443" by now, while "000" has become "0" and fails the range check below.
    if (text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// The path with its "." and ".." segments resolved (RFC 3986, 5.2.4), as servers and libcurl resolve them.
std::string removingDotSegments(std::string_view path) {
    // Views into the caller's path, which must outlive this call. The path must begin with '/',
    // since its first character is dropped unread; both callers ensure that.
    std::vector<std::string_view> segments;
    std::string_view rest = path.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool isLast = slash == std::string_view::npos;
        if (segment == "..") {
            // A ".." with nothing left to remove is ignored, so "/../x" gives "/x".
            if (!segments.empty()) segments.pop_back();
            // A final ".." or "." names a folder, so an empty segment keeps the closing slash:
            // "/a/b/.." gives "/a/".
            if (isLast) segments.emplace_back();
        } else if (segment == ".") {
            if (isLast) segments.emplace_back();
        } else {
            // Empty segments are kept too: "/a//b" stays as it is, and "/" is one empty segment.
            segments.push_back(segment);
        }
        if (isLast) break;
        rest.remove_prefix(slash + 1);
    }
    std::string result;
    for (const std::string_view segment : segments) {
        result += '/';
        result += segment;
    }
    return result.empty() ? "/" : result;
}

} // namespace

void URL::compose() {
    text_ = scheme_ + "://" + host_;
    if (port_) text_ += ":" + std::to_string(*port_);
    text_ += path_;
    if (query_) text_ += "?" + *query_;
    if (!fragment_.empty()) text_ += "#" + fragment_;
}

std::optional<URL> URL::parse(std::string_view text) {
    // This also refuses zero bytes, which would cut short the C strings handed to inet_pton later.
    if (text.empty() || std::any_of(text.begin(), text.end(), isRefusedAnywhere)) return std::nullopt;
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || !isScheme(text.substr(0, schemeEnd))) return std::nullopt;
    URL url;
    url.scheme_ = ascii::lowercased(text.substr(0, schemeEnd));

    const std::string_view rest = text.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view remainder = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    // Credentials are not taken: "http://127.0.0.1@example.com/" must not pass for this machine.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    // Unset when there is no colon, empty when nothing follows it; the check on "file" below needs
    // the difference.
    std::optional<std::string_view> portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto host = canonicalIPv6(authority.substr(1, close - 1));
        if (!host) return std::nullopt;
        url.host_ = std::move(*host);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" has an empty host, and "fe80::1" has
        // the port text ":1", which is not a number.
        const auto colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        if (host.empty()) {
            if (url.scheme_ != "file" || portText) return std::nullopt;
        } else if (!isHostName(host)) {
            return std::nullopt;
        }
        url.host_ = std::string(host);
    }
    // "host:" is the host alone.
    if (portText && !portText->empty()) {
        url.port_ = portNumber(*portText);
        if (!url.port_) return std::nullopt;
    }

    // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to
    // the fragment: "/a#b?c" has no query.
    const auto fragmentStart = remainder.find('#');
    if (fragmentStart != std::string_view::npos) url.fragment_ = std::string(remainder.substr(fragmentStart + 1));
    const std::string_view beforeFragment = remainder.substr(0, fragmentStart);
    const auto queryStart = beforeFragment.find('?');
    if (queryStart != std::string_view::npos && queryStart + 1 < beforeFragment.size()) {
        url.query_ = std::string(beforeFragment.substr(queryStart + 1));
    }
    const std::string_view path = beforeFragment.substr(0, queryStart);
    url.path_ = path.empty() ? "/" : removingDotSegments(path);
    url.compose();
    return url;
}

URL URL::appendingPathComponent(std::string_view component) const {
    std::string trimmedComponent(component);
    while (!trimmedComponent.empty() && trimmedComponent.front() == '/') trimmedComponent.erase(0, 1);
    // With path "/v1", "/asr" gives "/v1/asr" and an empty component gives "/v1/". Dot segments of
    // the component act on the whole path, so "../v2" gives "/v2".
    std::string newPath = path_;
    if (newPath.empty() || newPath.back() != '/') newPath += '/';
    newPath += trimmedComponent;
    URL result = *this;
    result.path_ = removingDotSegments(newPath);
    // The copy still holds the text of the old path until this call.
    result.compose();
    return result;
}

bool URL::isSecureOrLoopback() const {
    if (scheme_ == "https") return true;
    return scheme_ == "http" && (host_ == "127.0.0.1" || host_ == "localhost" || host_ == "[::1]");
}

} // namespace kestrova
