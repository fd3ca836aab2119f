/*
 * Plays the status notifier watcher on a private GLib main loop and times how long each registered
 * item takes to offer a usable menu. A registration starts a chain of asynchronous calls, each
 * callback starting the next: process id, then menu path, then menu layout. A failed or unready
 * answer to the last two goes through a short timer back into the chain. The chain ends by storing
 * both times under the process id, in a mutex-guarded table that the waiting caller reads. Setup
 * must finish before the loop runs, and the thread must be joined before its state is destroyed.
 */
#include "TrayHost.h"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::benchmarks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Between two readings of a menu that did not answer yet, unless it says its layout changed first.
constexpr guint kRetryMilliseconds = 5;
// Bounds each D-Bus call made here, blocking or not, so an item that never replies ends in a
// failed call.
constexpr gint kCallTimeoutMilliseconds = 2000;

// GDBus checks incoming calls against this description before they reach onMethodCall. Neither
// method has an out argument, which is why both can be answered with an empty reply. setUp()
// registers the first interface in it.
constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Whether a dbusmenu layout's root lists at least one entry with a label.
bool listsLabelledEntry(GVariant* reply) {
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    // A layout node is (id, properties, children), so index 2 holds the children.
    GVariant* children = g_variant_get_child_value(layout, 2);
    bool found = false;
    const gsize count = g_variant_n_children(children);
    for (gsize index = 0; index < count && !found; ++index) {
        // The children are an array of variants, so each needs unwrapping before its own type can
        // be checked. With a separator first and an entry labelled "Quit" second, the loop passes
        // index 0 and stops after index 1.
        GVariant* boxed = g_variant_get_child_value(children, index);
        GVariant* child = g_variant_get_variant(boxed);
        if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) {
            GVariant* properties = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            // The label is borrowed from the properties, so it must be tested before they are
            // released. A missing label, one that is not a string and an empty one all count as
            // unlabelled.
            if (g_variant_lookup(properties, "label", "&s", &label) && label && *label) found = true;
            g_variant_unref(properties);
        }
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return found;
}

} // namespace

// Everything but the readiness table is touched only on the host's thread.
struct TrayHost::State {
    // One registration on its way to a reading. Its address is the user data of its calls, its
    // timer and its layout subscription, so it must not move.
    struct Item {
        State* state = nullptr;
        std::string busName;
        std::string path;
        // Empty until a usable path has been read, and emptied again when the layout call fails.
        // The retry timer uses this to choose which question to ask.
        std::string menuPath;
        pid_t pid = 0;
        Clock::time_point registered;
        guint layoutSubscription = 0;
        guint retrySource = 0;
        // True while a GetLayout call is in flight, which keeps a layout signal or a timer from
        // starting a second one.
        bool querying = false;
        // No more work is wanted, because the item was measured, left the bus or could not be
        // identified. It is separate from gone, as a measured item stays in the registered list
        // while its process runs.
        bool done = false;
        bool gone = false; // its process left the bus
    };

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    GCancellable* cancellable = nullptr;
    guint objectID = 0;
    guint nameOwnerSubscription = 0;
    // A std::list keeps the addresses of its elements when others are added, and the calls in
    // flight depend on that.
    std::list<Item> items; // kept until the end: a reply in flight may still name one
    std::thread thread;

    // Guards the readiness table, which the host's thread fills and the threads in
    // waitForReadableMenu() read.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<pid_t, TrayItemReadiness> readiness;

    // Sets up on the host's thread; answers the reason on failure.
    std::string setUp() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            // A connection of its own, not the process's shared one, lets tearDown() close it
            // without affecting other users of the bus.
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        // Covers both a missing address and a failed connection, since either leaves the
        // connection null and the error set.
        if (!connection) return failure("no session bus", error);
        node = g_dbus_node_info_new_for_xml(kWatcherXML, &error);
        if (!node) return failure("the watcher's interface", error);
        static const GDBusInterfaceVTable vtable{&State::onMethodCall, &State::onGetProperty, nullptr, {}};
        objectID = g_dbus_connection_register_object(connection, kWatcherPath, node->interfaces[0], &vtable, this,
                                                     nullptr, &error);
        if (!objectID) return failure("the watcher's object", error);
        nameOwnerSubscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::onNameOwnerChanged, this, nullptr);
        // The object is in place before the name appears, so an item that sees the name finds the watcher.
        const std::string hostName = "org.kde.StatusNotifierHost-" + std::to_string(::getpid());
        for (const std::string& name : {std::string(kWatcherName), hostName}) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr, &error);
            if (!reply) return failure("asking for " + name, error);
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
            // The bus answers 1 when the caller has become the primary owner. Without queuing, a
            // name held by someone else gives another answer at once, and setup fails instead of
            // waiting for the name.
            if (answer != 1) return name + " is owned by another process";
        }
        cancellable = g_cancellable_new();
        return {};
    }

    // Clears the caller's error as well as reading it, so the pointer is null again afterwards.
    static std::string failure(const std::string& what, GError*& error) {
        std::string reason = what + ": " + (error ? error->message : "failed");
        g_clear_error(&error);
        return reason;
    }

    // Also runs after a setUp() that stopped halfway, so each piece is released only if its id or
    // pointer was set. The items and registrations are dropped while the connection is still open,
    // because undoing them needs it.
    void tearDown() {
        if (cancellable) g_cancellable_cancel(cancellable);
        for (Item& item : items) forget(item);
        if (nameOwnerSubscription) g_dbus_connection_signal_unsubscribe(connection, nameOwnerSubscription);
        if (objectID) g_dbus_connection_unregister_object(connection, objectID);
        // Replies already on their way come back cancelled and touch nothing.
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        if (cancellable) g_object_unref(cancellable);
    }

    // Setting done makes finish() discard replies still on their way. The entry stays in the list
    // because those calls hold its address. The subscription id is zeroed so that a later call,
    // such as the one from tearDown() for an item already measured, does not unsubscribe twice.
    void forget(Item& item) {
        item.done = true;
        if (item.layoutSubscription) g_dbus_connection_signal_unsubscribe(connection, item.layoutSubscription);
        item.layoutSubscription = 0;
        if (item.retrySource) g_source_remove(item.retrySource);
        item.retrySource = 0;
    }

    static void onMethodCall(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer data) {
        auto* self = static_cast<State*>(data);
        // Taken before the reply and any other work, so the registration time does not include the
        // host's own handling.
        const Clock::time_point now = Clock::now();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item names either its object path (on the caller's connection) or a bus name (at the usual path).
            Item& item = self->items.emplace_back();
            item.state = self;
            item.registered = now;
            // A call from ":1.42" with "/org/example/Item" is stored as that connection and that
            // path. A call with "org.example.Tray" is stored as that name and
            // "/StatusNotifierItem", whoever sent it.
            if (service[0] == '/') {
                item.busName = sender;
                item.path = service;
            } else {
                item.busName = service;
                item.path = "/StatusNotifierItem";
            }
            const std::string named = item.busName + item.path;
            g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", named.c_str()), nullptr);
            self->askProcess(item);
        } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
            g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierHostRegistered", nullptr,
                                          nullptr);
        }
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            for (const Item& item : self->items) {
                if (item.gone) continue;
                g_variant_builder_add(&builder, "s", (item.busName + item.path).c_str());
            }
            return g_variant_builder_end(&builder);
        }
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        // The one property left of the three in the interface description is ProtocolVersion.
        return g_variant_new_int32(0);
    }

    // An item whose process left the bus is unregistered.
    static void onNameOwnerChanged(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar* name = nullptr;
        const gchar* oldOwner = nullptr;
        const gchar* newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        // A name that merely changed hands still has an owner, so its items stay registered.
        if (*newOwner) return;
        for (Item& item : self->items) {
            // One connection may have registered several items, so the search goes on after a
            // match. The gone flag keeps the unregistered signal to one per item.
            if (item.busName != name || item.gone) continue;
            self->forget(item);
            item.gone = true;
            const std::string named = item.busName + item.path;
            g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherInterface,
                                          "StatusNotifierItemUnregistered", g_variant_new("(s)", named.c_str()),
                                          nullptr);
        }
    }

    // Sends a call to the item's own connection with the item as user data, so the callback must
    // collect it through finish(). A reply of another type than replyType arrives as an error.
    void call(Item& item, const std::string& path, const char* interface, const char* method, GVariant* parameters,
              const GVariantType* replyType, GAsyncReadyCallback done) {
        g_dbus_connection_call(connection, item.busName.c_str(), path.c_str(), interface, method, parameters,
                               replyType, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, cancellable, done, &item);
    }

    // The reply of a call made by call(), or none (and the item left alone) when it failed or the host is ending.
    static GVariant* finish(GObject* source, GAsyncResult* result, Item*& item, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        // The cancelled case is decided without reading the item. Callers must test the item first
        // and then the reply: no item means stop, while an item without a reply means the call
        // failed.
        item = cancelled ? nullptr : static_cast<Item*>(data);
        if (item && item->done) item = nullptr;
        if (!item && reply) {
            g_variant_unref(reply);
            return nullptr;
        }
        return reply;
    }

    // The question goes to the bus itself and not to the item, so it does not use call(). It comes
    // first in the chain because the final reading is stored under the process id.
    void askProcess(Item& item) {
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", item.busName.c_str()),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, cancellable,
                               &State::onProcess, &item);
    }

    static void onProcess(GObject* source, GAsyncResult* result, gpointer data) {
        Item* item = nullptr;
        GVariant* reply = finish(source, result, item, data);
        if (!item) return;
        if (!reply) {
            item->done = true; // a process that left already
            return;
        }
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        item->pid = static_cast<pid_t>(pid);
        item->state->askMenuPath(*item);
    }

    void askMenuPath(Item& item) {
        call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), &State::onMenuPath);
    }

    static void onMenuPath(GObject* source, GAsyncResult* result, gpointer data) {
        Item* item = nullptr;
        GVariant* reply = finish(source, result, item, data);
        if (!item) return;
        if (!reply) {
            // The menu path is still empty here, so the timer will ask for the path again.
            item->state->retryLater(*item);
            return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A value of another type leaves the path empty and is handled below like a menu that does
        // not exist yet.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) item->menuPath = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        State& self = *item->state;
        // An indicator names "/" until its menu is exported: that is no menu yet.
        if (item->menuPath.empty() || item->menuPath == "/") {
            item->menuPath.clear();
            self.retryLater(*item);
            return;
        }
        // Subscribed before the first layout request, so a change made between the two is not
        // missed.
        item->layoutSubscription = g_dbus_connection_signal_subscribe(
            self.connection, item->busName.c_str(), kMenuInterface, "LayoutUpdated", item->menuPath.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::onLayoutUpdated, item, nullptr);
        self.askLayout(*item);
    }

    static void onLayoutUpdated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                gpointer data) {
        auto* item = static_cast<Item*>(data);
        // A change announced during a running query needs no action of its own: if that answer
        // turns out unreadable, onLayout() asks again through retryLater().
        if (item->done || item->querying) return;
        if (item->retrySource) g_source_remove(item->retrySource);
        item->retrySource = 0;
        item->state->askLayout(*item);
    }

    void askLayout(Item& item) {
        item.querying = true;
        // Asks from the root (0), with no depth limit (-1) and an empty list of property names,
        // which stands for all properties.
        call(item, item.menuPath, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
             G_VARIANT_TYPE("(u(ia{sv}av))"), &State::onLayout);
    }

    // Three outcomes: a failed call drops the menu path and starts over from it, a layout without
    // labels is asked for again on the same path, and a labelled one ends the item's work.
    static void onLayout(GObject* source, GAsyncResult* result, gpointer data) {
        Item* item = nullptr;
        GVariant* reply = finish(source, result, item, data);
        if (!item) return;
        item->querying = false;
        const bool readable = reply && listsLabelledEntry(reply);
        if (reply) g_variant_unref(reply);
        State& self = *item->state;
        if (!reply) {
            // The menu may have been exported again under another path since it was read: read the path again
            // rather than ask the old one until the launch times out.
            if (item->layoutSubscription) g_dbus_connection_signal_unsubscribe(self.connection, item->layoutSubscription);
            item->layoutSubscription = 0;
            item->menuPath.clear();
        }
        if (!readable) {
            self.retryLater(*item);
            return;
        }
        const Clock::time_point now = Clock::now();
        self.forget(*item);
        std::lock_guard lock(self.mutex);
        // The first reading for a process stays: a second item with the same process id does not
        // replace it.
        self.readiness.try_emplace(item->pid, TrayItemReadiness{item->registered, now});
        self.changed.notify_all();
    }

    // Holds at most one timer per item. The timer fires once and is armed again only after another
    // unsuccessful answer, so the 5 ms run from that answer, not from the question.
    void retryLater(Item& item) {
        if (item.retrySource || item.done) return;
        GSource* source = g_timeout_source_new(kRetryMilliseconds);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* retried = static_cast<Item*>(data);
                // The source ends with this call. If its id were kept, retryLater() would take it
                // for a pending timer and never arm another.
                retried->retrySource = 0;
                if (retried->done) return G_SOURCE_REMOVE;
                if (retried->menuPath.empty()) {
                    retried->state->askMenuPath(*retried);
                } else if (!retried->querying) {
                    retried->state->askLayout(*retried);
                }
                return G_SOURCE_REMOVE;
            },
            &item, nullptr);
        // Attached to the host's own context, so the callback runs on the same thread as the D-Bus
        // callbacks and needs no lock. The context keeps its own reference, which allows the
        // release below.
        item.retrySource = g_source_attach(source, context);
        g_source_unref(source);
    }
};

// Blocks until setUp() has finished on the new thread. The thread uses a plain pointer to the
// state, which works because it is joined both on failure here and in the destructor.
std::unique_ptr<TrayHost> TrayHost::start(std::string& reason) {
    auto state = std::make_shared<State>();
    std::promise<std::string> setUp;
    std::future<std::string> outcome = setUp.get_future();
    state->thread = std::thread([raw = state.get(), &setUp] {
        raw->context = g_main_context_new();
        // Must precede setUp(), because GDBus delivers signals and method calls to the context
        // that was the thread's default at registration. It also makes this thread the owner of
        // the context, so the destructor's request is queued for it and not run on the caller's
        // thread.
        g_main_context_push_thread_default(raw->context);
        raw->loop = g_main_loop_new(raw->context, FALSE);
        const std::string failed = raw->setUp();
        // Has to come before the loop, which runs until destruction; start() would otherwise keep
        // waiting.
        setUp.set_value(failed);
        if (failed.empty()) g_main_loop_run(raw->loop);
        raw->tearDown();
        g_main_loop_unref(raw->loop);
        g_main_context_pop_thread_default(raw->context);
        g_main_context_unref(raw->context);
    });
    reason = outcome.get();
    if (!reason.empty()) {
        state->thread.join();
        return nullptr;
    }
    return std::unique_ptr<TrayHost>(new TrayHost(std::move(state)));
}

TrayHost::TrayHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The quit request is run by the loop itself, so it also works if the loop has not begun yet: it
// waits in the context until then. The join lets tearDown() finish before the state can be
// released.
TrayHost::~TrayHost() {
    g_main_context_invoke(
        state_->context,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<State*>(data)->loop);
            return G_SOURCE_REMOVE;
        },
        state_.get());
    state_->thread.join();
}

std::optional<TrayItemReadiness> TrayHost::waitForReadableMenu(pid_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before any waiting, so a reading that is already stored is returned
    // at once. Readings are not removed when a process exits.
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->readiness.count(pid) > 0; })) return std::nullopt;
    return state_->readiness.at(pid);
}

} // namespace kestrova::benchmarks
