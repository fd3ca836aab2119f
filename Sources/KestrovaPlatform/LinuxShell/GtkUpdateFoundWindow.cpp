/*
 * Shows a found update and follows it through installation to its outcome in a single GTK window.
 * show() creates the object and build() fills the window; showProgress() and showOutcome() then
 * change the same widgets and swap the buttons. Clicks look up an action in actions_, and the
 * content's handlers are posted to the main queue. installing_ and ended_ decide whether closing
 * the window by hand still counts as Later. The widget pointers are used only while window_ is
 * set.
 */
#include "KestrovaPlatform/LinuxShell/GtkUpdateFoundWindow.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "KestrovaPlatform/LinuxShell/Internal/GtkSupport.h"

namespace kestrova {
namespace {

class GtkUpdateFoundWindow final : public UpdateFoundWindow,
                                   public std::enable_shared_from_this<GtkUpdateFoundWindow> {
public:
    GtkUpdateFoundWindow(MainQueue& queue, UpdateFoundContent content) : queue_(queue), content_(std::move(content)) {}
    // The presenter keeps no pointer to the window, so it closes when its last owner lets go.
    ~GtkUpdateFoundWindow() override { close(); }

    void build() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), content_.title.c_str());
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_default_size(GTK_WINDOW(window_), 480, 360);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_container_set_border_width(GTK_CONTAINER(box), 16);

        GtkWidget* heading = gtk_label_new(nullptr);
        // Escaped, so an ampersand or angle bracket in the heading is shown as text and cannot
        // break the markup. GLib allocates the string, hence g_free() below.
        char* markup = g_markup_printf_escaped("<b>%s</b>", content_.heading.c_str());
        gtk_label_set_markup(GTK_LABEL(heading), markup);
        g_free(markup);
        gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
        gtk_label_set_xalign(GTK_LABEL(heading), 0);
        gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);

        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
        GtkWidget* notes = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(notes), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(notes), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes), GTK_WRAP_WORD_CHAR);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), content_.releaseNotes.c_str(), -1);
        gtk_container_add(GTK_CONTAINER(scrolled), notes);
        // The notes alone expand, so they take the extra height when the window grows.
        gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

        progress_ = gtk_progress_bar_new();
        gtk_box_pack_start(GTK_BOX(box), progress_, FALSE, FALSE, 0);
        status_ = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
        gtk_label_set_selectable(GTK_LABEL(status_), TRUE);
        gtk_label_set_xalign(GTK_LABEL(status_), 0);
        gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);

        buttons_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons_), GTK_BUTTONBOX_END);
        gtk_box_set_spacing(GTK_BOX(buttons_), 8);
        gtk_box_pack_end(GTK_BOX(box), buttons_, FALSE, FALSE, 0);
        // Later closes the window before its handler is posted.
        addButton(content_.laterTitle, [this] { finish(content_.onLater); });
        addButton(content_.installTitle, [this] {
            // Set before the handler is posted, so that closing the window from now on does not
            // also report Later. The window stays open for showProgress().
            installing_ = true;
            run(content_.onInstall);
        });

        gtk_container_add(GTK_CONTAINER(window_), box);
        g_signal_connect(window_, "destroy", G_CALLBACK(&GtkUpdateFoundWindow::onDestroyed), this);
        // Showing everything comes first, as it would undo the hiding of the progress bar and
        // status line, which have nothing to say yet.
        gtk_widget_show_all(window_);
        gtk_widget_hide(progress_);
        gtk_widget_hide(status_);
        gtk_window_present(GTK_WINDOW(window_));
    }

    // Does nothing once the window is closed, so an installation may go on reporting. The first
    // report removes Later and Install.
    void showProgress(const std::string& status, double fraction) override {
        if (!window_) return;
        clearButtons();
        // Values outside the bar's range are brought to its ends: 1.2 becomes 1.0 and -0.1 becomes
        // 0.0.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), std::clamp(fraction, 0.0, 1.0));
        gtk_label_set_text(GTK_LABEL(status_), status.c_str());
        gtk_widget_show(progress_);
        gtk_widget_show(status_);
    }

    void showOutcome(const std::string& message, std::vector<std::string> buttonTitles,
                     std::function<void(int)> onButton) override {
        if (!window_) return;
        // From here on closing the window is no longer Later, even if no installation was started.
        ended_ = true;
        clearButtons();
        gtk_widget_hide(progress_);
        gtk_label_set_text(GTK_LABEL(status_), message.c_str());
        gtk_widget_show(status_);
        for (std::size_t index = 0; index < buttonTitles.size(); ++index) {
            addButton(buttonTitles[index], [this, onButton, index] {
                // Holds copies of the callback and the index and not `this`, because finish()
                // posts it and the window object may be gone when it runs.
                std::function<void()> pressed = [onButton, index] {
                    if (onButton) onButton(static_cast<int>(index));
                };
                finish(pressed);
            });
        }
        // GTK 3 widgets start hidden, so the buttons added after build() must be shown here.
        gtk_widget_show_all(buttons_);
    }

    void close() override {
        if (!window_) return;
        GtkWidget* window = window_;
        // Disconnected before the window is destroyed: otherwise onDestroyed() would run and could
        // post onLater for a close made by the program.
        g_signal_handlers_disconnect_by_data(window_, this);
        window_ = nullptr;
        gtk_widget_destroy(window);
    }

    bool isVisible() const override { return window_ && gtk_widget_get_visible(window_); }

private:
    using Action = std::function<void()>;

    void addButton(const std::string& title, Action action) {
        GtkWidget* button = gtk_button_new_with_label(title.c_str());
        actions_.push_back(std::move(action));
        // The button carries its place in actions_, stored in the pointer value itself. Later gets
        // 0, Install 1 and the first outcome button 2. Place 0 is stored as a null pointer and
        // reads back as 0.
        g_object_set_data(G_OBJECT(button), "kestrova-action", reinterpret_cast<gpointer>(actions_.size() - 1));
        g_signal_connect(button, "clicked", G_CALLBACK(&GtkUpdateFoundWindow::onButton), this);
        gtk_container_add(GTK_CONTAINER(buttons_), button);
    }

    // Destroys the buttons but leaves actions_ as it is, so places already given out keep their
    // meaning. GTK returns a separate list of the children, which stays intact while they are
    // destroyed; only the list itself is freed at the end.
    void clearButtons() {
        GList* children = gtk_container_get_children(GTK_CONTAINER(buttons_));
        for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
        g_list_free(children);
    }

    // Runs a content handler on the main queue, after the click's own handling.
    void run(const Action& handler) {
        if (!handler) return;
        queue_.post([weak = weak_from_this(), handler] {
            // Unlike finish(), this skips the handler when the window object is gone by the time
            // the queue reaches it.
            if (weak.lock()) handler();
        });
    }

    // Closes first and posts the handler without a weak pointer, so it runs even if the window
    // object is released in the meantime.
    void finish(const Action& handler) {
        close();
        if (handler) queue_.post(handler);
    }

    static void onButton(GtkButton* button, gpointer data) {
        auto* self = static_cast<GtkUpdateFoundWindow*>(data);
        const auto index = reinterpret_cast<std::size_t>(g_object_get_data(G_OBJECT(button), "kestrova-action"));
        if (index < self->actions_.size()) {
            // Copied, so the callable outlives any change to actions_ made while it runs.
            const Action action = self->actions_[index];
            action();
        }
    }

    // The window manager's close button: before an installation started it is Later; afterwards the work goes
    // on and only the window goes.
    static void onDestroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkUpdateFoundWindow*>(data);
        self->window_ = nullptr;
        // Reached only when the window goes by other means than close(), which disconnects this
        // handler first.
        if (!self->installing_ && !self->ended_ && self->content_.onLater) self->queue_.post(self->content_.onLater);
    }

    MainQueue& queue_;
    UpdateFoundContent content_;
    GtkWidget* window_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* buttons_ = nullptr;
    std::vector<Action> actions_;
    bool installing_ = false;
    // Set by showOutcome() and not reset: the window has reached its last state.
    bool ended_ = false;
};

} // namespace

std::shared_ptr<UpdateFoundWindow> GtkUpdateFoundWindowPresenter::show(UpdateFoundContent content) {
    auto window = std::make_shared<GtkUpdateFoundWindow>(mainQueue_, std::move(content));
    // Without a display the caller still gets an object; its window_ is null, so progress, outcome
    // and close() do nothing.
    if (!linuxshell::ensureGtk()) return window;
    window->build();
    return window;
}

} // namespace kestrova
