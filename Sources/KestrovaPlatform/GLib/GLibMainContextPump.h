// GTK, WebKitGTK and the tray indicator deliver their work through a GLib main context, which has to be iterated on
// the main thread; the main thread runs the asio main queue. The pump drives the GLib context from that queue: it
// asks GLib which descriptors and which timeout it waits for, waits for them with asio, then lets GLib check and
// dispatch, and starts over on a later turn of the queue. The program sleeps in one place when idle, and work posted
// on either side runs at once.
//
// Handlers dispatched by the pump must not start a nested GLib loop (gtk_dialog_run and the like): while it runs,
// the asio queue does not.
#pragma once

#include <cstdint>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace kestrova {

class AsioMainQueue;

class GLibMainContextPump {
public:
    // Pumps `context`, or the default main context when it is null. Call everything on the queue's thread.
    explicit GLibMainContextPump(AsioMainQueue& queue, GMainContext* context = nullptr);
    ~GLibMainContextPump();
    GLibMainContextPump(const GLibMainContextPump&) = delete;
    GLibMainContextPump& operator=(const GLibMainContextPump&) = delete;

    // Starts iterating on the queue's next turn; does nothing when already started.
    void start();
    // Stops after the dispatch in progress, if any; GLib sources stay attached and run again after start().
    void stop();
    bool isRunning() const;
    // Iterations so far: each is one prepare, wait, check and dispatch.
    std::uint64_t iterationCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kestrova
