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

// What becomes of work whose caller stopped waiting before it started: it still runs (its effect matters even
// unanswered), or it is dropped (it only answers, and a thread held up by one slow peer should not then spend its
// time on answers nobody waits for).
enum class AbandonedWork { runs, dropped };

// Posts `work` through `post` and waits at most `seconds` for its answer; none when the deadline passed (work that
// started still runs to its end and its answer is dropped). Runs `work` inline when `onThread` (the caller is the
// thread itself).
template <typename T, typename Post>
std::optional<T> callWithDeadline(bool onThread, Post&& post, std::function<T()> work, double seconds,
                                  AbandonedWork abandoned = AbandonedWork::runs) {
    if (onThread) return work();
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> answer;
        bool finished = false;
        bool abandoned = false;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, abandoned, work = std::move(work)] {
        if (abandoned == AbandonedWork::dropped) {
            std::lock_guard lock(slot->mutex);
            if (slot->abandoned) return;
        }
        std::optional<T> answer = work();
        {
            std::lock_guard lock(slot->mutex);
            slot->answer = std::move(answer);
            slot->finished = true;
        }
        // Told after the lock is let go: a waiter woken while it is held would only block on it again, a second
        // wake-up for every answer. The slot outlives this (the work holds it), whether or not the caller still waits.
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return slot->finished; })) {
        slot->abandoned = true;
        return std::nullopt;
    }
    return std::move(slot->answer);
}

} // namespace kestrova::linuxdesktop
