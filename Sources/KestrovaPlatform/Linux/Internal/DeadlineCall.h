#pragma once
// One answer from work run on an adapter's own thread, waited for with a deadline, so a frozen peer never freezes
// the caller. Shared by the accessibility and X event threads.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrova::linuxdesktop {

// Posts `work` through `post` and waits at most `seconds` for its answer; none when the deadline passed (the work
// still runs later and its answer is dropped). Runs `work` inline when `onThread` (the caller is the thread itself).
template <typename T, typename Post>
std::optional<T> callWithDeadline(bool onThread, Post&& post, std::function<T()> work, double seconds) {
    if (onThread) return work();
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> answer;
        bool finished = false;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, work = std::move(work)] {
        std::optional<T> answer = work();
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
        slot->finished = true;
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return slot->finished; })) {
        return std::nullopt;
    }
    return std::move(slot->answer);
}

} // namespace kestrova::linuxdesktop
