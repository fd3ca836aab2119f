/*
 * Splits a Debian version into views of its epoch, upstream and revision, then checks or orders it
 * by those parts. Validation tests the characters part by part, while comparison takes epoch,
 * upstream and revision in that order and stops at the first difference. The views point into the
 * caller's string, which must outlive them.
 */
#include "KestrovaPlatform/SoftwareUpdate/DebianVersion.h"

#include <cctype>
#include <cstdint>

namespace kestrova::debianVersion {
namespace {

struct Parts {
    std::uint64_t epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The epoch is everything before the first colon, the revision everything after the last hyphen.
bool split(std::string_view version, Parts& parts) {
    if (version.empty()) return false;
    if (const auto colon = version.find(':'); colon != std::string_view::npos) {
        const std::string_view epoch = version.substr(0, colon);
        // Nine digits at most keep the sum below far from overflowing 64 bits.
        if (epoch.empty() || epoch.size() > 9) return false;
        std::uint64_t value = 0;
        for (char c : epoch) {
            if (!isDigit(c)) return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts.epoch = value;
        version.remove_prefix(colon + 1);
    }
    // The epoch is already gone here, so "1:2.0-rc-3" leaves upstream "2.0-rc" and revision "3".
    if (const auto hyphen = version.rfind('-'); hyphen != std::string_view::npos) {
        parts.revision = version.substr(hyphen + 1);
        if (parts.revision.empty()) return false;
        version = version.substr(0, hyphen);
    }
    parts.upstream = version;
    return !parts.upstream.empty();
}

// dpkg's weight of one character in a non-digit run; the end of a run weighs 0.
int order(char c) {
    if (isDigit(c)) return 0;
    if (isAlpha(c)) return c;
    if (c == '~') return -1;
    // The offset puts other characters after letters: '+' weighs 299, 'z' 122.
    if (c != '\0') return c + 256;
    return 0;
}

int compareParts(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        int firstDifference = 0;
        // A side that has reached a digit or its end weighs 0, so "1.0~rc1" against "1.0" compares
        // -1 with 0 and sorts first.
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            const int ac = order(i < a.size() ? a[i] : '\0');
            const int bc = order(j < b.size() ? b[j] : '\0');
            if (ac != bc) return ac - bc;
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        while (i < a.size() && isDigit(a[i]) && j < b.size() && isDigit(b[j])) {
            // This decides only between runs of equal length. For "1.10" against "1.9" it holds
            // -8, but the left side still has a digit, so 1 is returned.
            if (!firstDifference) firstDifference = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && isDigit(a[i])) return 1;
        if (j < b.size() && isDigit(b[j])) return -1;
        if (firstDifference) return firstDifference;
    }
    return 0;
}

} // namespace

bool isValid(std::string_view version) {
    Parts parts;
    if (!split(version, parts)) return false;
    if (!isDigit(parts.upstream.front())) return false;
    for (char c : parts.upstream) {
        if (!isDigit(c) && !isAlpha(c) && c != '.' && c != '+' && c != '~' && c != '-' && c != ':') return false;
    }
    for (char c : parts.revision) {
        if (!isDigit(c) && !isAlpha(c) && c != '.' && c != '+' && c != '~') return false;
    }
    return true;
}

int compare(std::string_view a, std::string_view b) {
    Parts left, right;
    split(a, left);
    split(b, right);
    if (left.epoch != right.epoch) return left.epoch < right.epoch ? -1 : 1;
    if (const int upstream = compareParts(left.upstream, right.upstream)) return upstream;
    // A missing revision is empty and compares equal to "0", so "1.0" equals "1.0-0".
    return compareParts(left.revision, right.revision);
}

} // namespace kestrova::debianVersion
