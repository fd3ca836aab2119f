// The launch benchmark's floor: the least a GTK 3 program does to put a tray indicator with a menu on the desktop,
// through the usual indicator library (libayatana-appindicator3), with a menu of the same shape as the program's
// (nine entries, two of them submenus, three separators). It runs until it is told to stop.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <initializer_list>

namespace {

GtkWidget* submenuItem(const char* title, std::initializer_list<const char*> entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    GtkWidget* submenu = gtk_menu_new();
    for (const char* entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_menu_item_new_with_label(entry));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
}

} // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    AppIndicator* indicator =
        app_indicator_new("kestrova-launch-floor", "audio-input-microphone", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    GtkWidget* menu = gtk_menu_new();
    GtkMenuShell* shell = GTK_MENU_SHELL(menu);
    gtk_menu_shell_append(shell, gtk_menu_item_new_with_label("Settings"));
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    gtk_menu_shell_append(shell, submenuItem("Output language", {"Chinese", "English"}));
    gtk_menu_shell_append(shell, submenuItem("Output style", {"Standard", "Social expert", "Spokesperson", "Calm"}));
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    gtk_menu_shell_append(shell, gtk_menu_item_new_with_label("Welcome"));
    gtk_menu_shell_append(shell, gtk_menu_item_new_with_label("Check for Updates"));
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_menu_shell_append(shell, quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    gtk_main();
    g_object_unref(indicator);
    return 0;
}
