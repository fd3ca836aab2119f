/*
 * Defines two libatspi functions in the executable, steers each call by the thread it comes from
 * and forwards to the library's own definition, found through dlsym.
 * confineAccessibilityConnectionsTo records the thread and its context; until it has run, no
 * thread counts as the accessibility thread, so connection setups pass through unchanged and
 * atspi_set_main_context does nothing.
 */
#include "KestrovaPlatform/Linux/Internal/AccessibilityBusConfinement.h"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kestrova::linuxdesktop {
namespace {

std::atomic<GMainContext*> confinedContext{nullptr};
std::atomic<std::thread::id> accessibilityThread{};
std::atomic<unsigned> redirectedSetups{0};

bool onAccessibilityThread() {
    return confinedContext.load() != nullptr && accessibilityThread.load() == std::this_thread::get_id();
}

// libatspi's own definition, the next one after the executable's in the lookup order.
template <typename Function>
Function libatspiFunction(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found) {
        // Nothing can stand in for it: every caller would silently lose its connection.
        std::fprintf(stderr, "kestrova: libatspi has no %s: %s\n", name, ::dlerror());
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

} // namespace

void confineAccessibilityConnectionsTo(GMainContext* context) {
    // The id is stored before the context: onAccessibilityThread tests the context first, so a
    // non-null context means the id is already in place.
    accessibilityThread.store(std::this_thread::get_id());
    confinedContext.store(context);
}

unsigned confinedConnectionSetups() { return redirectedSetups.load(); }

} // namespace kestrova::linuxdesktop

extern "C" {

__attribute__((visibility("default"))) void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection,
                                                                                   GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    static const Setup libatspi = kestrova::linuxdesktop::libatspiFunction<Setup>(
        "atspi_dbus_connection_setup_with_g_main");
    using namespace kestrova::linuxdesktop;
    // Null also means the default context to GLib, so both forms are redirected. A context named
    // explicitly, as AtspiThread::dispatchHere does, goes through as given and is not counted.
    if (onAccessibilityThread() && (context == nullptr || context == g_main_context_default())) {
        context = confinedContext.load();
        redirectedSetups.fetch_add(1);
    }
    libatspi(connection, context);
}

__attribute__((visibility("default"))) void atspi_set_main_context(GMainContext* context) {
    using SetMainContext = void (*)(GMainContext*);
    static const SetMainContext libatspi =
        kestrova::linuxdesktop::libatspiFunction<SetMainContext>("atspi_set_main_context");
    if (!kestrova::linuxdesktop::onAccessibilityThread()) return;
    libatspi(context);
}

} // extern "C"
