#include "KestrovaPlatform/LinuxShell/AppIndicatorStatusBar.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

namespace kestrova {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kFallbackIcon = "audio-input-microphone";

// How long a tray that runs may take to take the item before it counts as not shown, so that what waits for the
// item is not held back for ever by a tray that never answers.
constexpr double kTrayAnswerLimit = 3.0;
// A tray that took the item reads its menu at once or only when the user opens it: after this long without a read,
// the item counts as shown.
constexpr double kMenuReadLimit = 1.0;

// What the tray shows of a menu, so an unchanged menu is not sent again.
void describe(const Menu& menu, std::ostringstream& out) {
    for (const auto& item : menu.items()) {
        if (item->isSeparator()) {
            out << "-|";
            continue;
        }
        out << item->title << '\x1f' << item->isEnabled << (item->state == MenuItemState::on) << '|';
        if (item->submenu) {
            out << '[';
            describe(*item->submenu, out);
            out << ']';
        }
    }
}

} // namespace

class AppIndicatorStatusBar::Item final : public StatusItem, public std::enable_shared_from_this<Item> {
public:
    Item(MainQueue& queue, std::string id, std::shared_ptr<ConsoleSink> console)
        : queue_(queue), id_(std::move(id)), console_(std::move(console)) {}
    ~Item() override {
        shownDeadline_.cancel();
        menuChange_.cancel();
        if (bus_) {
            g_dbus_connection_remove_filter(bus_, menuReadFilter_);
            g_object_unref(bus_);
        }
        if (!indicator_) return;
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_unref(indicator_);
    }

    StatusItemButton& button() override {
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
            queue_.post(std::move(shown));
            return;
        }
        waitingUntilShown_.push_back(std::move(shown));
    }

    void scheduleSync() {
        if (syncScheduled_) return;
        syncScheduled_ = true;
        queue_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->sync();
        });
    }

private:
    void sync() {
        syncScheduled_ = false;
        if (!indicator_ && !createIndicator()) return;
        const std::string icon = iconName();
        if (icon != shownIcon_) {
            app_indicator_set_icon_full(indicator_, icon.c_str(), button_.toolTip.c_str());
            shownIcon_ = icon;
        }
        app_indicator_set_title(indicator_, button_.toolTip.c_str());
        if (!gtkMenu_) {
            syncMenu();
            return;
        }
        if (menuChangeScheduled_) return;
        menuChangeScheduled_ = true;
        menuChange_ = queue_.postAfter(AppIndicatorStatusBar::menuChangeDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->menuChangeScheduled_ = false;
                self->syncMenu();
            }
        });
    }

    void syncMenu() {
        std::ostringstream description;
        if (menu_) describe(*menu_, description);
        if (gtkMenu_ && description.str() == shownMenu_) return;
        shownMenu_ = description.str();
        // A dictation only enables, disables or renames entries: the shown widgets take such a change in place,
        // and the tray is sent only the changed properties. Remaking the menu sends its whole layout again.
        if (gtkMenu_ && menu_ && sameShape(*menu_, shownEntries_)) {
            std::size_t next = 0;
            update(*menu_, next);
            return;
        }
        shownEntries_.clear();
        GtkWidget* gtkMenu = gtk_menu_new();
        if (menu_) fill(GTK_MENU_SHELL(gtkMenu), *menu_);
        gtk_widget_show_all(gtkMenu);
        app_indicator_set_menu(indicator_, GTK_MENU(gtkMenu)); // the indicator takes the menu; the old one goes
        gtkMenu_ = gtkMenu;
    }

    bool createIndicator() {
        if (failed_) return false;
        if (!linuxshell::ensureGtk()) {
            failed_ = true;
            console_->writeErrorLine("Kestrova: no display for the tray menu; the menu is not shown.");
            markShown();
            return false;
        }
        askWhetherATrayRuns();
        indicator_ = app_indicator_new(id_.c_str(), kFallbackIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Item::onConnectionChanged),
                         this);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        shownDeadline_ = queue_.postAfter(kTrayAnswerLimit, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->markShown();
        });
        return true;
    }

    // The indicator registers with the tray's watcher on its own; it says so when the watcher has taken it. The
    // tray then reads the menu over the bus, answered on the main thread: the item counts as shown once that read
    // was answered, or a while after the watcher took it.
    static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
        auto* self = static_cast<Item*>(data);
        if (!connected || self->shown_) return;
        self->shownDeadline_.cancel();
        self->shownDeadline_ = self->queue_.postAfter(kMenuReadLimit, [weak = self->weak_from_this()] {
            if (auto alive = weak.lock()) alive->markShown();
        });
    }

    // Watches the bus for the tray's first read of the menu. The filter runs on the bus's own thread: it notes the
    // read as it comes in, and once the answer to it goes out, the item counts as shown on the main thread (what
    // waits for it may hold the main thread a while, so not before the answer has left).
    struct MenuReadWatch {
        std::weak_ptr<Item> item;
        std::mutex mutex;
        std::string reader;     // the bus name that first asked for the menu's layout
        guint32 readSerial = 0; // and the serial of its call
        bool answered = false;
    };

    static GDBusMessage* onBusMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* watch = static_cast<MenuReadWatch*>(data);
        const GDBusMessageType type = g_dbus_message_get_message_type(message);
        std::lock_guard lock(watch->mutex);
        if (watch->answered) return message;
        if (incoming) {
            if (watch->readSerial == 0 && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") == 0 &&
                g_strcmp0(g_dbus_message_get_member(message), "GetLayout") == 0 && g_dbus_message_get_sender(message)) {
                watch->reader = g_dbus_message_get_sender(message);
                watch->readSerial = g_dbus_message_get_serial(message);
            }
            return message;
        }
        if (watch->readSerial == 0 ||
            (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) ||
            g_dbus_message_get_reply_serial(message) != watch->readSerial ||
            g_strcmp0(g_dbus_message_get_destination(message), watch->reader.c_str()) != 0) {
            return message;
        }
        watch->answered = true;
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer item) -> gboolean {
                if (auto self = static_cast<std::weak_ptr<Item>*>(item)->lock()) self->markShown();
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<Item>(watch->item), [](gpointer item) { delete static_cast<std::weak_ptr<Item>*>(item); });
        return message;
    }

    void watchMenuReads(GDBusConnection* bus) {
        bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        menuReadFilter_ = g_dbus_connection_add_filter(
            bus_, &Item::onBusMessage, new MenuReadWatch{weak_from_this()},
            [](gpointer watch) { delete static_cast<MenuReadWatch*>(watch); });
    }

    void markShown() {
        if (shown_) return;
        shown_ = true;
        shownDeadline_.cancel();
        std::vector<std::function<void()>> waiting = std::move(waitingUntilShown_);
        waitingUntilShown_.clear();
        // On the main queue, never inside GTK's dispatch.
        for (auto& callback : waiting) queue_.post(std::move(callback));
    }

    // Asked of the bus without waiting for its answer on the main thread: the session bus, then whether a
    // StatusNotifierWatcher owns its name.
    void askWhetherATrayRuns() {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Item::onBus, new std::weak_ptr<Item>(weak_from_this()));
    }

    static void onBus(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Item>> weak(static_cast<std::weak_ptr<Item>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        g_clear_error(&error);
        if (!bus) {
            if (auto self = weak->lock()) self->reportNoTray();
            return;
        }
        if (auto self = weak->lock()) self->watchMenuReads(bus);
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                               G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &Item::onWatcherOwner, weak.release());
        g_object_unref(bus); // the call holds the connection until it answers
    }

    static void onWatcherOwner(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Item>> weak(static_cast<std::weak_ptr<Item>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        g_clear_error(&error);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        if (owned) return;
        if (auto self = weak->lock()) self->reportNoTray();
    }

    void reportNoTray() {
        console_->writeErrorLine("Kestrova: no system tray runs (no StatusNotifierWatcher on the session bus); "
                                 "the menu is not shown.");
        markShown();
    }

    // A bundle image is a PNG file: the tray finds it by name in its folder.
    std::string iconName() {
        if (!button_.imageName || button_.imagePosition == StatusItemImagePosition::noImage) return kFallbackIcon;
        const std::filesystem::path file(*button_.imageName);
        if (!file.has_parent_path()) return *button_.imageName;
        app_indicator_set_icon_theme_path(indicator_, file.parent_path().c_str());
        return file.stem().string();
    }

    // One shown entry per item, in the order `fill` made them (a submenu's entries follow its item's).
    enum class EntryKind { separator, plain, check, submenu };
    struct Chosen;
    struct ShownEntry {
        EntryKind kind;
        GtkWidget* widget = nullptr;
        Chosen* chosen = nullptr; // the entry's activation data, owned by its signal handler; none for a submenu
        std::string title;
        bool isEnabled = true;
        bool hasSubmenu = false;
    };

    static EntryKind kindOf(const MenuItem& item) {
        if (item.isSeparator()) return EntryKind::separator;
        if (item.state == MenuItemState::on) return EntryKind::check;
        return item.submenu ? EntryKind::submenu : EntryKind::plain;
    }

    // Whether the menu has the kinds of entries, in the order and nesting, that are shown.
    static bool sameShape(const Menu& menu, const std::vector<ShownEntry>& shown) {
        std::size_t next = 0;
        return sameShape(menu, shown, next) && next == shown.size();
    }
    static bool sameShape(const Menu& menu, const std::vector<ShownEntry>& shown, std::size_t& next) {
        for (const auto& item : menu.items()) {
            if (next >= shown.size()) return false;
            const ShownEntry& entry = shown[next++];
            if (entry.kind != kindOf(*item) || entry.hasSubmenu != (item->submenu != nullptr)) return false;
            if (item->submenu && !sameShape(*item->submenu, shown, next)) return false;
        }
        return true;
    }

    void update(const Menu& menu, std::size_t& next) {
        for (const auto& item : menu.items()) {
            ShownEntry& entry = shownEntries_[next++];
            if (entry.kind == EntryKind::separator) continue;
            if (entry.title != item->title) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(entry.widget), item->title.c_str());
                entry.title = item->title;
            }
            if (entry.isEnabled != item->isEnabled) {
                gtk_widget_set_sensitive(entry.widget, item->isEnabled ? TRUE : FALSE);
                entry.isEnabled = item->isEnabled;
            }
            if (entry.chosen) entry.chosen->item = item; // the menu may hold a new item in the same place
            if (item->submenu) update(*item->submenu, next);
        }
    }

    void fill(GtkMenuShell* shell, const Menu& menu) {
        for (const auto& item : menu.items()) {
            if (item->isSeparator()) {
                gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
                shownEntries_.push_back({EntryKind::separator});
                continue;
            }
            GtkWidget* widget = item->state == MenuItemState::on
                                    ? gtk_check_menu_item_new_with_label(item->title.c_str())
                                    : gtk_menu_item_new_with_label(item->title.c_str());
            if (item->state == MenuItemState::on) {
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
            }
            gtk_widget_set_sensitive(widget, item->isEnabled ? TRUE : FALSE);
            shownEntries_.push_back(
                {kindOf(*item), widget, nullptr, item->title, item->isEnabled, item->submenu != nullptr});
            if (item->submenu) {
                GtkWidget* submenu = gtk_menu_new();
                fill(GTK_MENU_SHELL(submenu), *item->submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            } else {
                auto* chosen = new Chosen{weak_from_this(), item};
                shownEntries_[shownEntries_.size() - 1].chosen = chosen;
                g_signal_connect_data(widget, "activate", G_CALLBACK(&Item::onActivate), chosen,
                                      [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
                                      GConnectFlags{});
            }
            gtk_menu_shell_append(shell, widget);
        }
    }

    struct Chosen {
        std::weak_ptr<Item> alive;
        std::weak_ptr<MenuItem> item;
    };

    static void onActivate(GtkMenuItem*, gpointer data) {
        const auto* chosen = static_cast<Chosen*>(data);
        auto alive = chosen->alive.lock();
        if (!alive) return;
        // The action runs on the main queue, never inside GTK's dispatch.
        alive->queue_.post([item = chosen->item] {
            if (auto live = item.lock()) (void)chooseMenuItem(*live);
        });
    }

    MainQueue& queue_;
    std::string id_;
    std::shared_ptr<ConsoleSink> console_;
    StatusItemButton button_;
    std::shared_ptr<Menu> menu_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* gtkMenu_ = nullptr;
    std::string shownMenu_;
    std::vector<ShownEntry> shownEntries_; // what gtkMenu_ shows
    std::string shownIcon_;
    bool syncScheduled_ = false;
    bool menuChangeScheduled_ = false;
    WorkItem menuChange_;
    bool failed_ = false;
    bool shown_ = false;
    std::vector<std::function<void()>> waitingUntilShown_;
    WorkItem shownDeadline_;
    GDBusConnection* bus_ = nullptr;
    guint menuReadFilter_ = 0;
};

AppIndicatorStatusBar::AppIndicatorStatusBar(MainQueue& mainQueue, std::string indicatorID,
                                             std::shared_ptr<ConsoleSink> console)
    : mainQueue_(mainQueue), indicatorID_(std::move(indicatorID)),
      console_(console ? std::move(console) : kestrova::console()) {}

AppIndicatorStatusBar::~AppIndicatorStatusBar() = default;

std::shared_ptr<StatusItem> AppIndicatorStatusBar::makeSquareStatusItem() {
    // One indicator per process: a second item replaces the first.
    item_ = std::make_shared<Item>(mainQueue_, indicatorID_, console_);
    item_->scheduleSync();
    return item_;
}

} // namespace kestrova
