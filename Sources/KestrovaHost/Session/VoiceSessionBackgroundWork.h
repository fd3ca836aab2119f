// The dictation start's work that must not hold up the main thread: the recogniser's start, which blocks until the
// session runs, and the focused-field snapshot, so the field is read while the recogniser is still starting. A start
// runs on a thread of its own (it signs and opens a TLS connection, and OpenSSL's per-thread state must be gone
// before the library's exit hook, which the shared pool's threads outlive); two starts never overlap. The snapshot
// runs on a serial queue. Whatever comes back (the start's outcome, the recogniser's events, the snapshot) reaches
// the main thread, and nothing does once this object is gone.
//
// Lifetime: the owner destroys it before anything its work uses; destroying it closes the way back to the main queue
// and waits for the work in progress (every start thread is joined). Main thread only, except the relay it makes,
// which may be called from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KestrovaCore/Insertion/FocusedTextAccess.h"
#include "KestrovaCore/Recognition/VoiceRealtimeEvent.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class VoiceSessionBackgroundWork {
public:
    explicit VoiceSessionBackgroundWork(MainQueue& mainQueue);
    ~VoiceSessionBackgroundWork();
    VoiceSessionBackgroundWork(const VoiceSessionBackgroundWork&) = delete;
    VoiceSessionBackgroundWork& operator=(const VoiceSessionBackgroundWork&) = delete;

    // Runs `start` on a thread of its own once no earlier start runs, then `completion` on the main queue with what
    // `start` threw, or null. Neither runs once this object is being destroyed.
    void runStart(std::function<void()> start, std::function<void(std::exception_ptr)> completion);

    // A recogniser event handler, callable from any thread: each event is posted to the main queue in the order of
    // the calls, where `deliver` gets it. Events that arrive after this object is gone are dropped.
    std::function<void(const VoiceRealtimeEvent&)> mainQueueEventRelay(std::function<void(VoiceRealtimeEvent)> deliver);

    // Suspends the calling main-thread task until `capture` has run on the snapshot queue, then resumes it on its
    // own executor with the snapshot, or with the exception `capture` threw. Cancelling the task does not cut the
    // read short: the caller checks its cancellation once the snapshot is back.
    Task<TranscriptionSessionAXSnapshot> captureSnapshot(std::function<TranscriptionSessionAXSnapshot()> capture);

private:
    struct Gate;
    struct StartThread {
        std::thread thread;
        // Set by the thread as its last step.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void joinFinishedStarts();

    std::shared_ptr<Gate> gate_;
    // Held by a start while it runs.
    std::shared_ptr<std::mutex> startLock_ = std::make_shared<std::mutex>();
    std::vector<StartThread> startThreads_;
    std::unique_ptr<SerialQueue> snapshotQueue_;
};

} // namespace kestrova
