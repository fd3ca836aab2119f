/*
 * Stands in for the desktop when URLs are opened. openURL() passes a text through three steps: the
 * scheme check, the record of requests, and the set of accepted URLs; only a text that clears all
 * three is also recorded as opened.
 */
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"

#include <cctype>

namespace kestrova {
namespace {

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
bool hasValidScheme(const std::string& url) {
    // The first colon ends the scheme: "a+b:c" passes, while ":c" and "1a:c" do not.
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (const char c : url) {
        // Without the cast, bytes above 0x7F would be negative where char is signed and be refused
        // as control characters.
        if (static_cast<unsigned char>(c) <= 0x20) return false; // URLs hold no blanks or control characters
    }
    return true;
}

} // namespace

bool RecordingWorkspaceURLOpener::openURL(const std::string& url) {
    if (!hasValidScheme(url)) return false;
    std::lock_guard lock(mutex_);
    requested_.push_back(url);
    // Compared as exact text, so a different letter case counts as another URL.
    if (accepted_.count(url) == 0) return false;
    opened_.push_back(url);
    return true;
}

void RecordingWorkspaceURLOpener::acceptURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    accepted_.insert(url);
}

std::vector<std::string> RecordingWorkspaceURLOpener::requestedURLs() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::vector<std::string> RecordingWorkspaceURLOpener::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

} // namespace kestrova
