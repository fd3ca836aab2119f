#include "KestrovaPlatform/Linux/Internal/AtspiThread.h"

#include <atspi/atspi.h>

#include "KestrovaPlatform/Linux/Internal/AccessibilityBusConfinement.h"
#include "KestrovaPlatform/Linux/Internal/AccessibilityBusHandOff.h"

namespace kestrova::linuxdesktop {

namespace {

// Milliseconds libatspi waits for one answer of an application (and of one starting up).
constexpr int callTimeoutMilliseconds = static_cast<int>(AtspiThread::callTimeoutSeconds * 1000);
constexpr int startupTimeoutMilliseconds = static_cast<int>(AtspiThread::startupTimeoutSeconds * 1000);

} // namespace

struct AtspiThread::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    bool connected = false;
    // The connection atspi_init took, which libatspi's reader functions use; this thread's alone.
    DBusConnection* bus = nullptr;
};

AtspiThread& AtspiThread::shared() {
    // Never destroyed: libatspi's state lives as long as the process, and the thread with it.
    static AtspiThread* thread = new AtspiThread();
    return *thread;
}

AtspiThread::AtspiThread() : loop_(std::make_unique<Loop>()) {
    std::thread worker([this] { run(); });
    threadID_ = worker.get_id();
    worker.detach();
    std::unique_lock lock(loop_->mutex);
    loop_->ready.wait(lock, [&] { return loop_->started; });
}

void AtspiThread::run() {
    g_main_context_push_thread_default(loop_->context);
    // Every connection libatspi sets up from here on is dispatched by this thread only.
    confineAccessibilityConnectionsTo(loop_->context);
    atspi_set_main_context(loop_->context);
    const int status = atspi_init();
    DBusConnection* bus = (status == 0 || status == 1) ? atspi_get_a11y_bus() : nullptr;
    // GTK's accessibility bridge, started before or after this, gets a connection of its own.
    linuxdesktop::makeLibatspiForgetConnection(bus);
    // atspi_init attaches the bus to the default context (see dispatchHere).
    dispatchHere(bus);
    atspi_set_timeout(callTimeoutMilliseconds, startupTimeoutMilliseconds);
    const bool connected = bus != nullptr;
    {
        std::lock_guard lock(loop_->mutex);
        loop_->started = true;
        loop_->connected = connected;
        loop_->bus = bus;
        loop_->ready.notify_all();
    }
    g_main_loop_run(loop_->loop);
}

void AtspiThread::dispatchHere(void* connection) {
    if (connection) atspi_dbus_connection_setup_with_g_main(static_cast<DBusConnection*>(connection), loop_->context);
}

bool AtspiThread::isConnected() {
    // Asking libatspi would open a new connection once it has forgotten this thread's.
    return call<bool>([this] { return loop_->bus != nullptr && dbus_connection_get_is_connected(loop_->bus); }, 1.0)
        .value_or(false);
}

void AtspiThread::post(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        loop_->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace kestrova::linuxdesktop
