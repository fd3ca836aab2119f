/*
 * Exports a tray icon and its menu on the session bus and turns clicks in the tray into menu
 * actions on the main queue. Item works on the main thread: it gathers changes, flattens the menu
 * into numbered entries and publishes a Snapshot. StatusNotifierExporter takes that on its own
 * thread, signals the differences and answers the tray's calls from it; what it learns comes back
 * as posted events. An entry's id has meaning only within one revision, so a click carries both.
 * The item is offered to a watcher only once a first snapshot has arrived.
 */
#include "KestrovaPlatform/LinuxShell/StatusNotifierStatusBar.h"

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

namespace kestrova {

namespace {

// Serves both as the bus name to watch for and as the interface of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Stands in wherever no image is set: in Item's look, and in the exporter's answers before the
// first snapshot.
constexpr const char* kFallbackIcon = "audio-input-microphone";
constexpr gint kCallTimeoutMilliseconds = 2000;

// How long a tray that runs may take to take the item before it counts as not shown, so that what waits for the
// item is not held back for ever by a tray that never answers.
constexpr double kTrayAnswerLimit = 3.0;
// A tray that took the item reads its menu at once or only when the user opens it: after this long without a read,
// the item counts as shown.
constexpr double kMenuReadLimit = 1.0;

// run() registers the interfaces by position, the item's first and the menu's second, so their
// order must stay. GDBus checks incoming arguments against these types before a handler sees them,
// so the format strings in onMenuCall() must match them.
constexpr const char* kInterfacesXML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// One entry of the menu as the tray sees it; its id is its place in the snapshot (0: the root).
struct MenuEntry {
    // When set, the other fields keep their defaults.
    bool separator = false;
    std::string label; // with the tray's mnemonic underscores escaped
    bool enabled = true;
    bool checked = false;
    // Taken from the item having a submenu at all, so one without entries is still announced as a
    // submenu.
    bool submenu = false;
    // Ids and not pointers, so a snapshot can be copied and moved to the other thread without
    // referring to the live menu.
    std::vector<gint32> children;
};

// What the main thread hands to the bus thread: the item's look and its menu.
struct Snapshot {
    std::string iconName;
    std::string iconThemePath;
    std::string title;
    std::uint32_t revision = 0; // changes with the menu's shape, so the ids of a revision name the same entries
    std::vector<MenuEntry> entries;
};

// The tray reads an underscore as the mark of the next letter's access key: a title's own underscores are doubled.
std::string escapedLabel(const std::string& title) {
    std::string label;
    label.reserve(title.size());
    for (const char character : title) {
        // "my_file" becomes "my__file", which the tray shows with a single underscore.
        if (character == '_') label += '_';
        label += character;
    }
    return label;
}

// The entries of `menu` after `parent`'s, depth first, as the tray numbers them.
void flatten(const Menu& menu, gint32 parent, std::vector<MenuEntry>& entries,
             std::vector<std::weak_ptr<MenuItem>>& items) {
    for (const auto& item : menu.items()) {
        // The next free place is the id. The caller must have put the root at 0 already. For A, a
        // separator and B with a submenu holding C, the ids are 1, 2, 3 and 4: C comes right after
        // its parent.
        const auto id = static_cast<gint32>(entries.size());
        // The parent is reached by its index, because adding entries may move the vector and leave
        // a reference to it dangling.
        entries[static_cast<std::size_t>(parent)].children.push_back(id);
        MenuEntry& entry = entries.emplace_back();
        // Added for separators too, so that entries and items have the same length and one id fits
        // both.
        items.push_back(item);
        if (item->isSeparator()) {
            entry.separator = true;
            continue;
        }
        entry.label = escapedLabel(item->title);
        entry.enabled = item->isEnabled;
        entry.checked = item->state == MenuItemState::on;
        entry.submenu = item->submenu != nullptr;
        // Must stay the last use of the entry in this turn: the recursion adds entries and may
        // invalidate the reference.
        if (item->submenu) flatten(*item->submenu, id, entries, items);
    }
}

// The shape of a menu: its entries' nesting and which are separators. Entries of one shape keep their ids.
std::string shapeOf(const std::vector<MenuEntry>& entries) {
    // For A, a separator and B holding C this gives "+1,2,3,|+|-|+4,|+|". Labels and check marks
    // are left out, so changing them does not change the shape.
    std::ostringstream shape;
    for (const MenuEntry& entry : entries) {
        shape << (entry.separator ? '-' : '+');
        for (const gint32 child : entry.children) shape << child << ',';
        shape << '|';
    }
    return shape.str();
}

// The entry's properties, the tray's defaults left out; `names` empty: all of them.
GVariant* entryProperties(const MenuEntry& entry, gint32 id, GVariant* names) {
    const auto wanted = [names](const char* name) {
        // A null `names` is what GetProperty passes, an empty list is what a tray sends to ask for
        // everything.
        if (!names || g_variant_n_children(names) == 0) return true;
        const gsize count = g_variant_n_children(names);
        for (gsize index = 0; index < count; ++index) {
            const gchar* asked = nullptr;
            g_variant_get_child(names, index, "&s", &asked);
            if (g_strcmp0(asked, name) == 0) return true;
        }
        return false;
    };
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The root is no real entry: all it says is that it has children to display.
    if (id == 0) {
        if (wanted("children-display")) g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&builder);
    }
    if (entry.separator) {
        if (wanted("type")) g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&builder);
    }
    if (wanted("label")) g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
    // Enabled and unchecked are the protocol's defaults, so only a disabled or a checked entry is
    // mentioned.
    if (!entry.enabled && wanted("enabled")) g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    if (entry.checked) {
        if (wanted("toggle-type")) g_variant_builder_add(&builder, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (wanted("toggle-state")) g_variant_builder_add(&builder, "{sv}", "toggle-state", g_variant_new_int32(1));
    }
    if (entry.submenu && wanted("children-display")) {
        g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&builder);
}

GVariant* layoutOf(const Snapshot& snapshot, gint32 id, gint32 depth, GVariant* names) {
    // The id must be a known one: callers check it with knows(), and children come from the
    // snapshot itself.
    const MenuEntry& entry = snapshot.entries[static_cast<std::size_t>(id)];
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // A depth of 0 stops here, 1 gives the direct children only, and a negative depth is passed on
    // unchanged and so covers the whole tree.
    if (depth != 0) {
        for (const gint32 child : entry.children) {
            g_variant_builder_add(&children, "v", layoutOf(snapshot, child, depth < 0 ? depth : depth - 1, names));
        }
    }
    // The properties go in as a finished value, the children as a builder that g_variant_new()
    // ends and consumes.
    return g_variant_new("(i@a{sv}av)", id, entryProperties(entry, id, names), &children);
}

} // namespace

// The item and its menu on the session bus. Everything but the hand-over of snapshots happens on the exporter's
// own thread, which runs a GLib main context of its own: the main thread never waits for the bus, and the bus is
// answered whatever the main thread is doing. What the main thread must learn (the tray took the item, its menu
// was read, an entry was chosen, no tray runs) is posted to the main queue through `events`.
class StatusNotifierExporter {
public:
    // Called on the exporter's thread and without a check for emptiness, so all four must be set
    // and must do their own hop to the main thread.
    struct Events {
        std::function<void()> noTray;          // no bus, or no watcher when the item first looked
        std::function<void()> registered;      // a watcher took the item
        std::function<void()> menuRead;        // the first read of the menu was answered
        std::function<void(std::uint32_t revision, gint32 id)> chosen;
    };

    StatusNotifierExporter(std::string id, Events events) : id_(std::move(id)), events_(std::move(events)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // Started last, when the context and the loop exist: run() uses both at once.
        thread_ = std::thread([this] { run(); });
    }

    ~StatusNotifierExporter() {
        // The quit is queued as a source of the context, so it is handled only once the loop runs.
        // Called directly, it could come before g_main_loop_run() and be lost, and join() would
        // then wait for ever.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    StatusNotifierExporter(const StatusNotifierExporter&) = delete;
    StatusNotifierExporter& operator=(const StatusNotifierExporter&) = delete;

    // From the main thread: the bus shows this from now on.
    void publish(Snapshot snapshot) {
        {
            // The lock covers only the hand-over slot, so neither thread holds the other up for
            // longer than a move. A newer snapshot replaces one not yet taken.
            std::lock_guard lock(handOverMutex_);
            handedOver_ = std::move(snapshot);
        }
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<StatusNotifierExporter*>(self)->takeHandedOver();
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    void run() {
        // GDBus delivers method calls, name changes and replies to the context that is the
        // thread's default when they are set up, so this must come before the registrations below.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // May block, which is why it is done on this thread and not on the main one.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (bus_) {
            node_ = g_dbus_node_info_new_for_xml(kInterfacesXML, nullptr);
            static const GDBusInterfaceVTable itemTable{&onItemCall, &onItemProperty, nullptr, {}};
            static const GDBusInterfaceVTable menuTable{&onMenuCall, &onMenuProperty, nullptr, {}};
            itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &itemTable, this,
                                                            nullptr, nullptr);
            menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, node_->interfaces[1], &menuTable, this,
                                                            nullptr, nullptr);
            // Reports the present state first, as appeared or vanished, and each change after
            // that.
            watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &onWatcherAppeared, &onWatcherVanished, this, nullptr);
            cancellable_ = g_cancellable_new();
        } else {
            // The loop below runs even without a bus: published snapshots and the destructor's
            // quit still arrive through the context.
            events_.noTray();
        }
        g_main_loop_run(loop_);
        if (bus_) {
            // A registration call still under way ends as cancelled, and onRegistered() then
            // returns before it reports anything.
            g_cancellable_cancel(cancellable_);
            g_bus_unwatch_name(watch_);
            g_dbus_connection_unregister_object(bus_, itemObject_);
            g_dbus_connection_unregister_object(bus_, menuObject_);
            // Replies already on their way come back cancelled and touch nothing.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_object_unref(cancellable_);
            g_dbus_node_info_unref(node_);
            g_object_unref(bus_);
        }
        g_main_context_pop_thread_default(context_);
    }

    void takeHandedOver() {
        std::optional<Snapshot> next;
        {
            std::lock_guard lock(handOverMutex_);
            // Swapping leaves the slot empty. If two snapshots were published before this thread
            // got to them, the first turn takes the newer one and the second finds nothing.
            next.swap(handedOver_);
        }
        if (!next) return;
        std::optional<Snapshot> previous = std::move(shown_);
        shown_ = std::move(next);
        if (!bus_) return;
        // The first snapshot makes the item ready to be registered; there is nothing yet to
        // compare it with.
        if (!previous) {
            registerIfWatched();
            return;
        }
        tellChanges(*previous, *shown_);
    }

    // Compares with what this thread last showed, which may be several publishes back. The tray is
    // told what changed and, for the item itself, reads the new values through the properties.
    void tellChanges(const Snapshot& before, const Snapshot& now) {
        if (before.title != now.title) emit(kItemPath, kItemInterface, "NewTitle", nullptr);
        // The tool tip shows the title, so both change together.
        if (before.title != now.title) emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
        if (before.iconName != now.iconName || before.iconThemePath != now.iconThemePath) {
            emit(kItemPath, kItemInterface, "NewIcon", nullptr);
        }
        if (before.revision != now.revision) {
            // The 0 names the root: the tray is to read the whole layout again. Single properties
            // need no signal then.
            emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", now.revision, 0));
            return;
        }
        // The same entries: only what changed on them, a check turned off as its properties removed.
        GVariantBuilder updated;
        GVariantBuilder removed;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        bool changed = false;
        // Starts after the root. Both snapshots have the same revision and so the same shape,
        // which means the same number of entries and the same meaning for each id.
        for (std::size_t index = 1; index < now.entries.size(); ++index) {
            const MenuEntry& was = before.entries[index];
            const MenuEntry& is = now.entries[index];
            if (is.separator) continue;
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            bool any = false;
            if (was.label != is.label) {
                g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(is.label.c_str()));
                any = true;
            }
            if (was.enabled != is.enabled) {
                g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(is.enabled));
                any = true;
            }
            // Only turning a check on is an update; turning it off goes into the removed names
            // below. An entry that is renamed and unchecked at once appears in both lists.
            if (was.checked != is.checked && is.checked) {
                g_variant_builder_add(&properties, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
                g_variant_builder_add(&properties, "{sv}", "toggle-state", g_variant_new_int32(1));
                any = true;
            }
            const auto id = static_cast<gint32>(index);
            if (any) {
                g_variant_builder_add(&updated, "(i@a{sv})", id, g_variant_builder_end(&properties));
                changed = true;
            } else {
                // A builder that is not ended must be cleared, or its memory leaks.
                g_variant_builder_clear(&properties);
            }
            if (was.checked && !is.checked) {
                const gchar* names[] = {"toggle-type", "toggle-state", nullptr};
                g_variant_builder_add(&removed, "(i^as)", id, names);
                changed = true;
            }
        }
        if (!changed) {
            // Without a change no signal is sent, so both builders are cleared by hand; otherwise
            // g_variant_new() below consumes them.
            g_variant_builder_clear(&updated);
            g_variant_builder_clear(&removed);
            return;
        }
        emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    }

    void emit(const char* path, const char* interface, const char* name, GVariant* parameters) {
        // No destination means a broadcast to whoever listens. Floating parameters are consumed by
        // the call, and null stands for a signal without arguments.
        g_dbus_connection_emit_signal(bus_, nullptr, path, interface, name, parameters, nullptr);
    }

    // The item goes to a watcher once it has a menu to show.
    void registerIfWatched() {
        // Called from both sides, when a watcher appears and when the first snapshot arrives, so
        // whichever comes second does the registration.
        if (!watcherOwner_.empty() && shown_) {
            // Addressed to the watcher's unique name, so the call reaches the very instance that
            // appeared. The argument is the item's object path, since the exporter takes no bus
            // name of its own.
            g_dbus_connection_call(bus_, watcherOwner_.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                                   g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   kCallTimeoutMilliseconds, cancellable_, &onRegistered, this);
        }
    }

    static void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        if (cancelled) return;
        // Any other failure reports nothing; Item's own deadline then ends the wait.
        if (reply) {
            g_variant_unref(reply);
            static_cast<StatusNotifierExporter*>(data)->events_.registered();
        }
    }

    // Also runs when a watcher starts later or is replaced, so the item is offered again to the
    // new one.
    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<StatusNotifierExporter*>(data);
        self->looked_ = true;
        self->watcherOwner_ = owner;
        self->registerIfWatched();
    }

    static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierExporter*>(data);
        self->watcherOwner_.clear();
        // Only the very first look can report that there is no tray. A watcher that leaves later
        // may come back, and onWatcherAppeared() then registers the item anew.
        if (self->looked_) return;
        self->looked_ = true;
        self->events_.noTray();
    }

    static GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierExporter*>(data);
        // Before the first snapshot the answers come from this empty one: the fallback icon and an
        // empty title.
        const Snapshot empty;
        const Snapshot& shown = self->shown_ ? *self->shown_ : empty;
        const std::string& iconName = shown.iconName.empty() ? std::string(kFallbackIcon) : shown.iconName;
        if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
        if (g_strcmp0(name, "Id") == 0) return g_variant_new_string(self->id_.c_str());
        if (g_strcmp0(name, "Title") == 0) return g_variant_new_string(shown.title.c_str());
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
        if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_string(shown.iconThemePath.c_str());
        if (g_strcmp0(name, "IconName") == 0) return g_variant_new_string(iconName.c_str());
        if (g_strcmp0(name, "AttentionIconName") == 0 || g_strcmp0(name, "OverlayIconName") == 0) {
            return g_variant_new_string("");
        }
        if (g_strcmp0(name, "ToolTip") == 0) {
            // The null in place of a builder gives an empty list of pixmaps: the tray finds the
            // icon by its name.
            return g_variant_new("(sa(iiay)ss)", iconName.c_str(), nullptr, shown.title.c_str(), "");
        }
        if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // The item is only a menu: the tray opens it for any click.
    static void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer) {
        // Every method is answered with an empty reply, so the caller does not run into a timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer) {
        if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
        if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
        if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    // False for every id before the first snapshot. Each use of an id from the bus as an index
    // goes through this check first.
    bool knows(gint32 id) const {
        return shown_ && id >= 0 && static_cast<std::size_t>(id) < shown_->entries.size();
    }

    static void unknownEntry(GDBusMethodInvocation* invocation, gint32 id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "The menu has no entry %d", id);
    }

    // An entry chosen in the tray: its action runs on the main queue, if the menu still has the shape it had.
    void chosen(gint32 id, const gchar* event) {
        // The caller has checked the id with knows(). Other events, such as a menu being opened,
        // and any event on the root are dropped.
        if (g_strcmp0(event, "clicked") != 0 || id == 0) return;
        const MenuEntry& entry = shown_->entries[static_cast<std::size_t>(id)];
        // The bus may send a click on an entry that cannot be chosen, so this is checked here and
        // not left to the tray.
        if (entry.separator || entry.submenu || !entry.enabled) return;
        events_.chosen(shown_->revision, id);
    }

    static void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierExporter*>(data);
        if (g_strcmp0(method, "GetLayout") == 0) {
            gint32 parent = 0;
            gint32 depth = -1;
            GVariant* names = nullptr;
            // The "@as" hands over a reference of its own, which both ways out of this branch must
            // give back.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            if (!self->knows(parent)) {
                g_variant_unref(names);
                unknownEntry(invocation, parent);
                return;
            }
            GVariant* layout = layoutOf(*self->shown_, parent, depth, names);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->shown_->revision, layout));
            // Reported once, after the answer has been given, and Item takes it as the sign that
            // the item is shown.
            if (!self->menuRead_) {
                self->menuRead_ = true;
                self->events_.menuRead();
            }
        } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
            const gsize count = g_variant_n_children(ids);
            const auto add = [&](gint32 id) {
                // Unknown ids are left out without an error, so the tray still gets the others.
                if (!self->knows(id)) return;
                g_variant_builder_add(&builder, "(i@a{sv})", id,
                                      entryProperties(self->shown_->entries[static_cast<std::size_t>(id)], id, names));
            };
            // An empty list of ids asks for every entry, the root included.
            if (count == 0 && self->shown_) {
                for (std::size_t id = 0; id < self->shown_->entries.size(); ++id) add(static_cast<gint32>(id));
            }
            for (gsize index = 0; index < count; ++index) {
                gint32 id = 0;
                g_variant_get_child(ids, index, "i", &id);
                add(id);
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
        } else if (g_strcmp0(method, "GetProperty") == 0) {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &name);
            if (!self->knows(id)) return unknownEntry(invocation, id);
            GVariant* properties = entryProperties(self->shown_->entries[static_cast<std::size_t>(id)], id, nullptr);
            // The value comes back floating; sinking it makes this branch its owner, so that the
            // unref below frees it.
            g_variant_ref_sink(properties);
            GVariant* value = g_variant_lookup_value(properties, name, nullptr);
            g_variant_unref(properties);
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "The entry %d has no property %s", id, name);
                return;
            }
            // The lookup unwraps the variant it finds, so the value is wrapped again to match the
            // declared "v".
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
            g_variant_unref(value);
        } else if (g_strcmp0(method, "Event") == 0) {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!self->knows(id)) return unknownEntry(invocation, id);
            // Answered before the choice is handed on; the tray does not wait for the action.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->chosen(id, event);
        } else if (g_strcmp0(method, "EventGroup") == 0) {
            GVariant* events = g_variant_get_child_value(parameters, 0);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            // The names are copied into strings because "&s" only borrows them from `events`,
            // which is released before they are used.
            std::vector<std::pair<gint32, std::string>> known;
            const gsize count = g_variant_n_children(events);
            for (gsize index = 0; index < count; ++index) {
                gint32 id = 0;
                const gchar* event = nullptr;
                g_variant_get_child(events, index, "(i&svu)", &id, &event, nullptr, nullptr);
                if (self->knows(id)) {
                    known.emplace_back(id, event);
                } else {
                    g_variant_builder_add(&errors, "i", id);
                }
            }
            g_variant_unref(events);
            // An error only if there were events and none had a known id. With ids 2 and 99 in a
            // menu of five entries, 2 is handled and 99 comes back in the list of errors.
            if (count > 0 && known.empty()) {
                g_variant_builder_clear(&errors);
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "The menu has none of the entries");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
            for (const auto& [id, event] : known) self->chosen(id, event.c_str());
        } else if (g_strcmp0(method, "AboutToShow") == 0) {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (!self->knows(id)) return unknownEntry(invocation, id);
            // The copy the tray reads is always the latest: nothing to update before it opens.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
            GVariant* ids = g_variant_get_child_value(parameters, 0);
            GVariantBuilder updates;
            GVariantBuilder errors;
            g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            const gsize count = g_variant_n_children(ids);
            for (gsize index = 0; index < count; ++index) {
                gint32 id = 0;
                g_variant_get_child(ids, index, "i", &id);
                // Only unknown ids are listed; `updates` stays empty, for the same reason that
                // AboutToShow answers false.
                if (!self->knows(id)) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_unref(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No method %s", method);
        }
    }

    std::string id_;
    Events events_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex handOverMutex_;
    // The one snapshot slot both threads touch, under handOverMutex_; empty when the latest one
    // has been taken.
    std::optional<Snapshot> handedOver_;
    // Touched on the exporter's thread only.
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    guint itemObject_ = 0;
    guint menuObject_ = 0;
    guint watch_ = 0;
    std::string watcherOwner_;
    bool looked_ = false; // whether the watcher's name was looked for yet
    bool menuRead_ = false;
    // What the bus is answered from. Empty until the first publish, then replaced as a whole.
    std::optional<Snapshot> shown_;
};

class StatusNotifierStatusBar::Item final : public StatusItem, public std::enable_shared_from_this<Item> {
public:
    Item(MainQueue& queue, std::string id, std::shared_ptr<ConsoleSink> console)
        : queue_(queue), id_(std::move(id)), console_(std::move(console)) {}
    ~Item() override {
        // Both delayed work items are cancelled before the exporter's destructor joins its thread.
        shownDeadline_.cancel();
        menuChange_.cancel();
        exporter_.reset(); // its thread ends here; what it posted finds the item gone
    }

    StatusItemButton& button() override {
        // The sync runs on a later turn of the queue, so it sees what the caller writes after this
        // returns.
        scheduleSync(); // the caller may change the button through the reference
        return button_;
    }
    void setMenu(std::shared_ptr<Menu> menu) override {
        menu_ = std::move(menu);
        scheduleSync();
    }
    std::shared_ptr<Menu> menu() const override { return menu_; }
    void menuDidChange() override { scheduleSync(); }
    void whenShown(std::function<void()> shown) override {
        if (shown_) {
            // Posted even when the item is already shown, so the callback does not run inside this
            // call in either case.
            queue_.post(std::move(shown));
            return;
        }
        waitingUntilShown_.push_back(std::move(shown));
    }

    // The exporter's thread starts at once, so that the bus is reached while launch goes on.
    void start() {
        // Makes the exporter's callbacks for the three events without arguments. They run on the
        // exporter's thread, so they hold the queue and a weak pointer, and the item itself is
        // locked only on the main queue. start() must come after a shared_ptr owns the item, as
        // weak_from_this() is empty before.
        const auto onMain = [weak = weak_from_this(), &queue = queue_](void (Item::*step)()) {
            return [weak, &queue, step] {
                queue.post([weak, step] {
                    if (auto self = weak.lock()) ((*self).*step)();
                });
            };
        };
        StatusNotifierExporter::Events events{
            .noTray = onMain(&Item::reportNoTray),
            .registered = onMain(&Item::trayTookItem),
            .menuRead = onMain(&Item::markShown),
            .chosen =
                [weak = weak_from_this(), &queue = queue_](std::uint32_t revision, gint32 id) {
                    queue.post([weak, revision, id] {
                        if (auto self = weak.lock()) self->choose(revision, id);
                    });
                },
        };
        exporter_ = std::make_unique<StatusNotifierExporter>(id_, std::move(events));
        // The outer limit for the wait: if the tray neither takes the item nor reads the menu,
        // those who wait go on all the same.
        shownDeadline_ = queue_.postAfter(kTrayAnswerLimit, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->markShown();
        });
        scheduleSync();
    }

    void scheduleSync() {
        // Any number of changes in one turn leads to one sync.
        if (syncScheduled_) return;
        syncScheduled_ = true;
        queue_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->sync();
        });
    }

private:
    void sync() {
        // Cleared first, so a change made from here on schedules a sync of its own.
        syncScheduled_ = false;
        // The first publish skips the delay, as the exporter cannot register the item without a
        // snapshot.
        if (!published_) {
            publishMenu();
            // GTK (the windows, alerts, the accessibility bridge) starts once the tray can read the item, on a
            // turn of its own.
            queue_.post([] { (void)linuxshell::ensureGtk(); });
            return;
        }
        // A new icon or title goes out at once with the entries of the last publish; changes to
        // the menu wait for the delay below.
        if (look() != publishedLook_) publish(publishedEntries_, publishedItems_);
        // The delay is not started again by further changes. It runs from the first one, and
        // whatever the menu holds at its end is published together.
        if (menuChangeScheduled_) return;
        menuChangeScheduled_ = true;
        menuChange_ = queue_.postAfter(StatusNotifierStatusBar::menuChangeDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->menuChangeScheduled_ = false;
                self->publishMenu();
            }
        });
    }

    void publishMenu() {
        // Both lists start with the root at place 0, which has no item. Without a menu the root is
        // all there is.
        std::vector<MenuEntry> entries(1);
        std::vector<std::weak_ptr<MenuItem>> items(1);
        if (menu_) flatten(*menu_, 0, entries, items);
        publish(std::move(entries), std::move(items));
    }

    // The icon's name and folder, and the title.
    struct Look {
        std::string iconName;
        std::string iconThemePath;
        std::string title;
        bool operator==(const Look&) const = default;
    };

    // A bundle image is a PNG file: the tray finds it by name in its folder.
    Look look() const {
        // The tool tip doubles as the title. With no image, or when the button asks for none, the
        // fallback icon stays.
        Look look{kFallbackIcon, {}, button_.toolTip};
        if (!button_.imageName || button_.imagePosition == StatusItemImagePosition::noImage) return look;
        const std::filesystem::path file(*button_.imageName);
        // "mic" is used as an icon name as it stands, while "/opt/app/icons/mic.png" becomes the
        // name "mic" in the folder "/opt/app/icons".
        if (!file.has_parent_path()) {
            look.iconName = *button_.imageName;
        } else {
            look.iconName = file.stem().string();
            look.iconThemePath = file.parent_path().string();
        }
        return look;
    }

    // Compares with the last publish and hands a snapshot to the exporter only if something
    // differs. The published fields record what the tray was given, so choose() can turn an id
    // back into an item.
    void publish(std::vector<MenuEntry> entries, std::vector<std::weak_ptr<MenuItem>> items) {
        const std::string shape = shapeOf(entries);
        // The first publish gets revision 1. A new label keeps it at 1, while an added separator
        // moves it to 2, and a click still marked 1 is then dropped by choose().
        if (!published_ || shape != publishedShape_) ++revision_;
        const Look current = look();
        if (published_ && current == publishedLook_ && shape == publishedShape_ &&
            sameEntries(entries, publishedEntries_)) {
            publishedItems_ = std::move(items); // the menu may hold new items in the same places
            return;
        }
        published_ = true;
        publishedShape_ = shape;
        publishedLook_ = current;
        publishedEntries_ = entries;
        publishedItems_ = std::move(items);
        // The entries are copied for the comparison above and moved here, so the exporter's thread
        // shares nothing with this one.
        exporter_->publish(Snapshot{current.iconName, current.iconThemePath, current.title, revision_, std::move(entries)});
    }

    // Leaves out separators and nesting, as the caller compares the shapes before this.
    static bool sameEntries(const std::vector<MenuEntry>& one, const std::vector<MenuEntry>& other) {
        if (one.size() != other.size()) return false;
        for (std::size_t index = 0; index < one.size(); ++index) {
            const MenuEntry& a = one[index];
            const MenuEntry& b = other[index];
            if (a.label != b.label || a.enabled != b.enabled || a.checked != b.checked) return false;
        }
        return true;
    }

    // The entry `id` of the layout `revision`, chosen in the tray; a click on a layout since replaced does nothing.
    void choose(std::uint32_t revision, gint32 id) {
        // Place 0 is the root and has no item. Revision and range are checked first, so an old id
        // cannot reach an item that has since moved into its place.
        if (revision != revision_ || id <= 0 || static_cast<std::size_t>(id) >= publishedItems_.size()) return;
        // The menu owns its items; one that is gone by now makes the click do nothing.
        if (auto item = publishedItems_[static_cast<std::size_t>(id)].lock()) (void)chooseMenuItem(*item);
    }

    // Swaps the long deadline for the short one: taken at 0.5, the item counts as shown at 1.5 at
    // the latest and not at 3.0.
    void trayTookItem() {
        if (shown_) return;
        shownDeadline_.cancel();
        shownDeadline_ = queue_.postAfter(kMenuReadLimit, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->markShown();
        });
    }

    // Reached from the first read of the menu, from either deadline or from a missing tray,
    // whichever is first; the later ones return at once.
    void markShown() {
        if (shown_) return;
        shown_ = true;
        shownDeadline_.cancel();
        // Taken out of the member first, then posted one by one in the order they were added.
        std::vector<std::function<void()>> waiting = std::move(waitingUntilShown_);
        waitingUntilShown_.clear();
        for (auto& callback : waiting) queue_.post(std::move(callback));
    }

    void reportNoTray() {
        if (reportedNoTray_) return;
        reportedNoTray_ = true;
        console_->writeErrorLine("Kestrova: no system tray runs (no StatusNotifierWatcher on the session bus); "
                                 "the menu is not shown.");
        // Counts as shown although there is nothing to see, so what waits in whenShown() is not
        // held up.
        markShown();
    }

    MainQueue& queue_;
    std::string id_;
    std::shared_ptr<ConsoleSink> console_;
    StatusItemButton button_;
    std::shared_ptr<Menu> menu_;
    std::unique_ptr<StatusNotifierExporter> exporter_;
    bool published_ = false;
    // Grows when the shape changes, and travels with each snapshot and comes back with each click.
    std::uint32_t revision_ = 0;
    std::string publishedShape_;
    Look publishedLook_;
    std::vector<MenuEntry> publishedEntries_;
    std::vector<std::weak_ptr<MenuItem>> publishedItems_; // by entry id, as the tray numbers them
    // True while a sync is waiting in the queue.
    bool syncScheduled_ = false;
    // True from the first menu change until the delayed publish has begun.
    bool menuChangeScheduled_ = false;
    WorkItem menuChange_;
    bool shown_ = false;
    bool reportedNoTray_ = false;
    std::vector<std::function<void()>> waitingUntilShown_;
    WorkItem shownDeadline_;
};

StatusNotifierStatusBar::StatusNotifierStatusBar(MainQueue& mainQueue, std::string itemID,
                                                 std::shared_ptr<ConsoleSink> console)
    : mainQueue_(mainQueue), itemID_(std::move(itemID)), console_(console ? std::move(console) : kestrova::console()) {}

StatusNotifierStatusBar::~StatusNotifierStatusBar() = default;

std::shared_ptr<StatusItem> StatusNotifierStatusBar::makeSquareStatusItem() {
    item_.reset(); // the old item leaves the bus before the new one takes its paths
    item_ = std::make_shared<Item>(mainQueue_, itemID_, console_);
    // Called only now that a shared_ptr owns the item, since its callbacks are built from
    // weak_from_this().
    item_->start();
    // item_ keeps a share, so the icon stays when the caller drops the returned pointer.
    return item_;
}

} // namespace kestrova
