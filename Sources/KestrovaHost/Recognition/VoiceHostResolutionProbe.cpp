#include "KestrovaHost/Recognition/VoiceHostResolutionProbe.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova {

namespace {

// Answers once: the lookup and the timeout race, the first wins.
struct VoiceHostResolutionCompletion {
    std::mutex lock;
    std::condition_variable answered;
    std::optional<bool> value;
    bool done = false;

    void finish(std::optional<bool> answer) {
        std::lock_guard guard(lock);
        if (done) return;
        done = true;
        value = answer;
        answered.notify_all();
    }
};

} // namespace

std::optional<bool> VoiceHostResolutionProbe::resolve(const std::string& host, double timeoutSeconds) {
    auto completion = std::make_shared<VoiceHostResolutionCompletion>();
    // getaddrinfo cannot be interrupted; the lookup keeps only the shared completion alive.
    std::thread([completion, host] {
        addrinfo* result = nullptr;
        const int status = ::getaddrinfo(host.c_str(), "443", nullptr, &result);
        if (result) ::freeaddrinfo(result);
        completion->finish(status == 0);
    }).detach();
    std::unique_lock guard(completion->lock);
    completion->answered.wait_for(guard, std::chrono::duration<double>(std::max(timeoutSeconds, 0.1)),
                                  [&] { return completion->done; });
    if (!completion->done) {
        completion->done = true; // the timeout answers; a late lookup changes nothing
        return std::nullopt;
    }
    return completion->value;
}

} // namespace kestrova
