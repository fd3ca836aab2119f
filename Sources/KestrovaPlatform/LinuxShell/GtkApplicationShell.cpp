/*
 * Shows utility panels and modal alerts with GTK 3 and keeps the windows of shown panels in line
 * with the current activation policy. show() creates a Panel, builds its widgets, applies the
 * policy and presents it, while runModal() blocks in a nested GTK loop until the alert is
 * answered. panels_ holds weak pointers in the order of showing, so the shell does not keep a
 * panel open: when its last owner drops it, its window closes. A click in a panel goes through the
 * main queue, so its handler runs outside the GTK signal.
 */
#include "KestrovaPlatform/LinuxShell/GtkApplicationShell.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

namespace kestrova {

class GtkApplicationShell::Panel final : public UtilityPanel, public std::enable_shared_from_this<Panel> {
public:
    // Makes no widgets: build() needs weak_from_this(), which is empty until a shared_ptr owns the
    // panel. Without a display build() is not called, window_ stays null, and close() and
    // isVisible() still work.
    Panel(MainQueue& queue, UtilityPanelContent content) : queue_(queue), content_(std::move(content)) {}
    ~Panel() override { close(); }

    void build() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), content_.title.c_str());
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        if (content_.width > 0 && content_.height > 0) {
            gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(content_.width),
                                        static_cast<int>(content_.height));
        }
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_container_set_border_width(GTK_CONTAINER(box), 16);
        GtkWidget* label = gtk_label_new(content_.label.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        PangoAttrList* attributes = pango_attr_list_new();
        // Pango counts font sizes in 1/PANGO_SCALE (1024) of a point: 12.5 points become 12800.
        // The list takes over the attribute, and the label keeps its own reference to the list,
        // hence the unref below.
        pango_attr_list_insert(attributes,
                               pango_attr_size_new(static_cast<int>(content_.labelFontSize * PANGO_SCALE)));
        gtk_label_set_attributes(GTK_LABEL(label), attributes);
        pango_attr_list_unref(attributes);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        if (content_.showsIndeterminateProgress) {
            // The timer gets the bare widget pointer, so its source must be removed before the bar
            // is destroyed; forget() and onDestroyed() both do that.
            progress_ = gtk_progress_bar_new();
            gtk_box_pack_start(GTK_BOX(box), progress_, FALSE, FALSE, 0);
            // Pulses only while the panel is shown.
            pulse_ = g_timeout_add(100, [](gpointer bar) -> gboolean {
                gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
                return G_SOURCE_CONTINUE;
            }, progress_);
        }
        if (!content_.buttonTitle.empty()) {
            GtkWidget* button = gtk_button_new_with_label(content_.buttonTitle.c_str());
            // The signal owns a weak pointer on the heap, freed by the closure's destroy notify
            // when the handler goes. The button therefore neither keeps the panel alive nor relies
            // on a bare pointer to it.
            auto* alive = new std::weak_ptr<Panel>(weak_from_this());
            g_signal_connect_data(button, "clicked", G_CALLBACK(&Panel::onButton), alive,
                                  [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Panel>*>(data); },
                                  GConnectFlags{});
            gtk_box_pack_end(GTK_BOX(box), button, FALSE, FALSE, 0);
        }
        gtk_container_add(GTK_CONTAINER(window_), box);
        // The window manager's close button closes the panel as close() would.
        g_signal_connect(window_, "destroy", G_CALLBACK(&Panel::onDestroyed), this);
    }

    GtkWidget* window() const { return window_; }

    void present() {
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }

    // Forgetting comes before destroying, so the "destroy" signal raised here no longer reaches
    // onDestroyed(). A second call finds window_ null and does nothing.
    void close() override {
        if (!window_) return;
        GtkWidget* window = window_;
        forget();
        gtk_widget_destroy(window);
    }

    bool isVisible() const override { return window_ && gtk_widget_get_visible(window_); }

private:
    void forget() {
        if (pulse_) g_source_remove(pulse_);
        pulse_ = 0;
        // Matches the handler by its data, which is this panel; the button's handler has other
        // data and goes with the button.
        if (window_) g_signal_handlers_disconnect_by_data(window_, this);
        window_ = nullptr;
    }

    // GTK is already destroying the window here, so only the timer and the pointer are dropped.
    // The Panel object lives on, reports itself as not visible, and a later close() has nothing to
    // do.
    static void onDestroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Panel*>(data);
        if (self->pulse_) g_source_remove(self->pulse_);
        self->pulse_ = 0;
        self->window_ = nullptr;
    }

    static void onButton(GtkButton*, gpointer data) {
        auto panel = static_cast<std::weak_ptr<Panel>*>(data)->lock();
        if (!panel || !panel->content_.onButton) return;
        // Posted with a weak pointer: if the last owner drops the panel before the queue's turn,
        // the click is lost and the handler does not run.
        panel->queue_.post([weak = std::weak_ptr<Panel>(panel)] {
            auto live = weak.lock();
            if (live && live->content_.onButton) live->content_.onButton();
        });
    }

    MainQueue& queue_;
    UtilityPanelContent content_;
    GtkWidget* window_ = nullptr;
    GtkWidget* progress_ = nullptr;
    // Zero means no timer; GLib's source ids are greater than zero.
    guint pulse_ = 0;
};

// The fallback is written kestrova::console() because the parameter of the same name hides the
// function.
GtkApplicationShell::GtkApplicationShell(MainQueue& mainQueue, std::shared_ptr<ConsoleSink> console)
    : mainQueue_(mainQueue), console_(console ? std::move(console) : kestrova::console()) {}

GtkApplicationShell::~GtkApplicationShell() = default;

void GtkApplicationShell::applyPolicy(void* window) const {
    // Accessory and prohibited are treated alike: both ask the window manager to leave the window
    // out of the task bar and the pager.
    const gboolean hidden = policy_ == ApplicationActivationPolicy::regular ? FALSE : TRUE;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), hidden);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), hidden);
}

void GtkApplicationShell::setActivationPolicy(ApplicationActivationPolicy policy) {
    policy_ = policy;
    // Windows already open follow the new policy as well; panels that no longer exist are dropped
    // from the list on the way.
    std::erase_if(panels_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : panels_) {
        if (auto panel = weak.lock(); panel && panel->window()) applyPolicy(panel->window());
    }
}

void GtkApplicationShell::activate(bool) {
    if (policy_ == ApplicationActivationPolicy::prohibited) return;
    // Goes from the newest to the oldest and stops at the first visible one: with three panels
    // shown and the third closed, the second is presented.
    for (auto it = panels_.rbegin(); it != panels_.rend(); ++it) {
        if (auto panel = it->lock(); panel && panel->isVisible()) {
            gtk_window_present(GTK_WINDOW(panel->window()));
            return;
        }
    }
}

void GtkApplicationShell::terminate() {
    if (terminationHandler_) terminationHandler_();
}

int GtkApplicationShell::runModal(const Alert& alert) {
    std::vector<std::string> titles = alert.buttonTitles;
    if (titles.empty()) titles.emplace_back("OK"); // an alert always has a way out
    if (!linuxshell::ensureGtk()) {
        // Without a display the alert's text goes to the console, and the caller gets 0 as if the
        // first button had been pressed.
        console_->writeErrorLine("Kestrova: " + alert.messageText +
                                 (alert.informativeText.empty() ? "" : " — " + alert.informativeText));
        return 0;
    }
    const GtkMessageType type = alert.style == AlertStyle::critical  ? GTK_MESSAGE_ERROR
                                : alert.style == AlertStyle::warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
    // The text is passed through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               alert.messageText.c_str());
    if (!alert.informativeText.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
    applyPolicy(dialog);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Each button's response is its index, so answers are zero or more, while GTK's own
        // responses are negative and cannot be mistaken for a button.
        gtk_dialog_add_button(GTK_DIALOG(dialog), titles[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    g_object_ref(dialog); // still ours if something destroys it while it runs
    gint response = GTK_RESPONSE_DELETE_EVENT;
    // Only a button answers: closing or Escape leaves the alert up.
    while (response == GTK_RESPONSE_DELETE_EVENT) response = gtk_dialog_run(GTK_DIALOG(dialog));
    // If something else destroyed the dialog, gtk_dialog_run() returned GTK_RESPONSE_NONE and the
    // loop ended; the extra reference keeps the pointer valid for this call.
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    // Destroyed from elsewhere while it ran (the application quitting): the first button, as with no display.
    return response >= 0 && response < static_cast<gint>(titles.size()) ? response : 0;
}

std::shared_ptr<UtilityPanel> GtkApplicationShell::show(UtilityPanelContent content) {
    auto panel = std::make_shared<Panel>(mainQueue_, std::move(content));
    if (!linuxshell::ensureGtk()) return panel;
    panel->build();
    // Applied before present(), so the window does not first turn up in the task bar and then
    // leave it.
    applyPolicy(panel->window());
    panel->present();
    std::erase_if(panels_, [](const auto& weak) { return weak.expired(); });
    // Only panels with a window get here; the one returned early without a display is not listed.
    panels_.push_back(panel);
    return panel;
}

} // namespace kestrova
