// Threads whose owner let go of them on the thread itself, so no one else is left to join them. Detaching such a
// thread would let it run on past the end of the process's clean-up (TLS state freed after the library's exit hook
// is gone, objects used after static destruction). Instead it is kept here: joined once it has said it is finished,
// and at the latest when the process exits. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace kestrova {

class OrphanedThreads {
public:
    // Takes over `thread`; `finished` is set by the thread as the very last thing it does. Joins the threads taken
    // over earlier that have finished. Called on the thread itself once the process is exiting, the thread is
    // detached (it cannot join itself).
    static void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);

    // Makes sure the exit-time join is set up. Call it after initialising a library that frees per-thread state in
    // an exit hook of its own, so the join runs before that hook.
    static void prepare();

    // Joins every thread taken over (for the exit-time join and tests). Must not be called from one of them.
    static void joinAll();

    // How many threads are held and not yet joined.
    static std::size_t count();
};

} // namespace kestrova
