/*
 * Hands a URL to an external opener and turns the child's exit into a yes or no within a bounded
 * time. The scheme check comes first, so a refused URL costs no PATH search and no thread. The
 * child runs on its own thread, which shares a small answer record with the caller; the caller
 * waits on that record, not on the thread.
 */
#include "KestrovaPlatform/Linux/XdgWorkspaceURLOpener.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KestrovaPlatform/Base/OrphanedThreads.h"
#include "KestrovaPlatform/Process/ChildProcess.h"

namespace kestrova {
namespace {

std::optional<std::filesystem::path> findInPath(const Environment& environment, const std::string& program) {
    const std::string path = environmentValue(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        // The clamp makes the last entry end at the string's end. For "/usr/bin:/bin" (13
        // characters) the entries are 0 to 8 and 9 to 13; start then becomes 14 and the loop ends.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::filesystem::path folder = path.substr(start, end - start);
        // Empty and relative entries are skipped, so the result never depends on the current
        // directory.
        if (folder.is_absolute()) {
            const auto candidate = folder / program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

const std::set<std::string>& XdgWorkspaceURLOpener::defaultSchemes() {
    static const std::set<std::string> schemes{"http", "https", "mailto"};
    return schemes;
}

XdgWorkspaceURLOpener::XdgWorkspaceURLOpener(Environment environment, std::set<std::string> allowedSchemes,
                                             std::optional<std::filesystem::path> opener, double answerSeconds)
    : environment_(std::move(environment)), allowedSchemes_(std::move(allowedSchemes)), opener_(std::move(opener)),
      answerSeconds_(answerSeconds) {}

std::optional<std::string> XdgWorkspaceURLOpener::allowedScheme(const std::string& url,
                                                                const std::set<std::string>& allowed) {
    const auto colon = url.find(':');
    // Needs text on both sides of the colon: ":x" and "mailto:" are both refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size()) return std::nullopt;
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt; // no blanks or controls
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (allowed.count(scheme) == 0) return std::nullopt;
    return scheme;
}

bool XdgWorkspaceURLOpener::openURL(const std::string& url) {
    if (!allowedScheme(url, allowedSchemes_)) return false;
    const auto executable = opener_ ? opener_ : findInPath(environment_, "xdg-open");
    if (!executable) return false;

    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> opened;
    };
    // Shared with the runner, because this call may return on time-out while the runner still has
    // to write its result.
    auto answer = std::make_shared<Answer>();
    ChildProcessRequest request;
    request.executable = *executable;
    request.arguments = {url};
    request.environment = environment_;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([request = std::move(request), answer, finished] {
        bool opened = false;
        try {
            // A launch error leaves `opened` false, so it is reported like a failed exit.
            opened = runChildProcess(request).succeeded();
        } catch (const ChildProcessLaunchError&) {
        }
        {
            std::lock_guard lock(answer->mutex);
            answer->opened = opened;
        }
        answer->done.notify_all();
        finished->store(true);
    });
    OrphanedThreads::adopt(std::move(runner), finished);
    std::unique_lock lock(answer->mutex);
    // The predicate also covers a runner that answered before the wait began, whose notification
    // would otherwise be missed.
    answer->done.wait_for(lock, std::chrono::duration<double>(answerSeconds_), [&] { return answer->opened.has_value(); });
    return answer->opened.value_or(true);
}

} // namespace kestrova
