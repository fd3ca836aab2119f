// One thread that runs the realtime recogniser's delayed and repeating work (readiness watchdog, keep-alive
// checks). Each scheduled item can be cancelled; cancelled items never run afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kestrova::recognition {

class RecognizerTimerQueue {
public:
    class Item {
    public:
        virtual ~Item() = default;
        // Thread-safe; after it returns the work does not start again (a run already started finishes).
        virtual void cancel() = 0;
    };

    RecognizerTimerQueue();
    // Cancels everything and joins the thread (detaches it when called from its own work).
    ~RecognizerTimerQueue();
    RecognizerTimerQueue(const RecognizerTimerQueue&) = delete;
    RecognizerTimerQueue& operator=(const RecognizerTimerQueue&) = delete;

    // Runs `work` once after `seconds` (zero or less: at once; NaN, infinite or out of range: never).
    std::shared_ptr<Item> schedule(double seconds, std::function<void()> work);
    // Runs `work` every `intervalSeconds` until it answers false or the item is cancelled. An interval of zero or
    // less, or NaN, is refused: the work never runs.
    std::shared_ptr<Item> scheduleRepeating(double intervalSeconds, std::function<bool()> work);

    // Items scheduled and neither finished nor cancelled (for tests: nothing left behind).
    std::size_t pendingCount() const;

    struct Impl; // the thread and its timers, shared with the scheduled items

private:
    std::shared_ptr<Item> start(double seconds, std::function<bool()> work);

    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova::recognition
