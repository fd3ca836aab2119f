#include "KestrovaPlatform/LinuxShell/AppIndicatorStatusBar.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <sstream>

#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

namespace kestrova {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kFallbackIcon = "audio-input-microphone";

bool trayHostAnswers() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool owned = false;
    if (reply) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value != FALSE;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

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
        if (indicator_) g_object_unref(indicator_);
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
        std::ostringstream description;
        if (menu_) describe(*menu_, description);
        if (gtkMenu_ && description.str() == shownMenu_) return;
        shownMenu_ = description.str();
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
            return false;
        }
        if (!trayHostAnswers()) {
            console_->writeErrorLine("Kestrova: no system tray runs (no StatusNotifierWatcher on the session bus); "
                                     "the menu is not shown.");
        }
        indicator_ = app_indicator_new(id_.c_str(), kFallbackIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return true;
    }

    // A bundle image is a PNG file: the tray finds it by name in its folder.
    std::string iconName() {
        if (!button_.imageName || button_.imagePosition == StatusItemImagePosition::noImage) return kFallbackIcon;
        const std::filesystem::path file(*button_.imageName);
        if (!file.has_parent_path()) return *button_.imageName;
        app_indicator_set_icon_theme_path(indicator_, file.parent_path().c_str());
        return file.stem().string();
    }

    void fill(GtkMenuShell* shell, const Menu& menu) {
        for (const auto& item : menu.items()) {
            if (item->isSeparator()) {
                gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* widget = item->state == MenuItemState::on
                                    ? gtk_check_menu_item_new_with_label(item->title.c_str())
                                    : gtk_menu_item_new_with_label(item->title.c_str());
            if (item->state == MenuItemState::on) {
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
            }
            gtk_widget_set_sensitive(widget, item->isEnabled ? TRUE : FALSE);
            if (item->submenu) {
                GtkWidget* submenu = gtk_menu_new();
                fill(GTK_MENU_SHELL(submenu), *item->submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            } else {
                auto* chosen = new Chosen{weak_from_this(), item};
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
    std::string shownIcon_;
    bool syncScheduled_ = false;
    bool failed_ = false;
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
