// The windows module: ordinary GTK 3 windows for the settings and welcome windows, the loading cover, the save panel,
// the screens and the pointer, key monitors local to these windows, and web views whose engine (WebKitGTK, in a
// module of its own beside this one) is loaded only when a window holding one is first shown.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"
#include "KestrovaPlatform/LinuxShell/Internal/GtkStartup.h"
#include "KestrovaPlatform/Windows/WindowModule.h"
#include "KestrovaPlatform/WindowsGTK/Internal/WebContentModule.h"

namespace kestrova::gtkwindows {
namespace {

// The cover's dot-matrix indicator, in points.
constexpr int indicatorSide = 12;

// Global screen points have their origin at the bottom left of the primary monitor, y upwards; GDK's root
// coordinates start at the top left of the whole screen, y downwards.
struct ScreenOrigin {
    // Left edge of the primary monitor in GDK's root coordinates.
    int x = 0;
    // Root y just below the primary monitor's last row: 1080 for a 1080-pixel-high monitor whose
    // top is at root y 0.
    int bottom = 0;
};

// GDK may name no primary monitor, so the first one stands in for it. The result is null only when
// there is no monitor to take.
GdkMonitor* primaryMonitor(GdkDisplay* display) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    return primary;
}

// Asked of GDK again at each conversion, so a changed monitor layout is followed without a cache
// to refresh. Without a display or a monitor both fields are 0.
ScreenOrigin screenOrigin() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = display ? primaryMonitor(display) : nullptr;
    if (!primary) return {};
    GdkRectangle geometry;
    gdk_monitor_get_geometry(primary, &geometry);
    return {geometry.x, geometry.y + geometry.height};
}

// A rectangle's origin moves from its top left to its bottom left, so its height enters the sum.
// With the origin at x 0 and bottom 1080, a 400 x 300 rectangle at root (100, 200) becomes x 100,
// y 1080 - 500 = 580.
ScreenRect fromRoot(const GdkRectangle& rect, ScreenOrigin origin) {
    return {static_cast<double>(rect.x - origin.x), static_cast<double>(origin.bottom - (rect.y + rect.height)),
            static_cast<double>(rect.width), static_cast<double>(rect.height)};
}

// Lists the primary monitor first and the others in GDK's order. mainScreen() takes the front
// element, and screen() settles equal overlaps in favour of the earlier one, so both depend on
// this order.
std::vector<ScreenInfo> readScreens() {
    std::vector<ScreenInfo> screens;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return screens;
    const ScreenOrigin origin = screenOrigin();
    GdkMonitor* primary = primaryMonitor(display);
    const int count = gdk_display_get_n_monitors(display);
    std::vector<GdkMonitor*> order;
    if (primary) order.push_back(primary);
    for (int index = 0; index < count; ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        // The primary is already at the front and must not be listed twice.
        if (monitor != primary) order.push_back(monitor);
    }
    for (GdkMonitor* monitor : order) {
        GdkRectangle geometry;
        GdkRectangle workArea;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workArea);
        ScreenInfo screen;
        // The number comes from GDK's own index and not from the place in this list: a primary
        // monitor at GDK index 1 stands first here but has number 2.
        for (int index = 0; index < count; ++index) {
            if (gdk_display_get_monitor(display, index) == monitor) screen.displayNumber = static_cast<std::uint32_t>(index + 1);
        }
        const char* model = gdk_monitor_get_model(monitor);
        screen.name = model ? model : "screen";
        screen.frame = fromRoot(geometry, origin);
        // The work area leaves out what the desktop reserves, such as panels, so it can be smaller
        // than the frame.
        screen.visibleFrame = fromRoot(workArea, origin);
        screen.pixelScale = gdk_monitor_get_scale_factor(monitor);
        screens.push_back(std::move(screen));
    }
    return screens;
}

// "#rrggbb" only: the colour goes into a style sheet.
std::string checkedColor(const std::string& color) {
    // Needs exactly a hash and six hex digits; a value such as "red" or "#fff" gives the default
    // colour instead.
    const bool valid = color.size() == 7 && color[0] == '#' &&
                       std::all_of(color.begin() + 1, color.end(), [](unsigned char c) { return std::isxdigit(c); });
    return valid ? color : "#101011";
}

// Each bit is tested by itself, so held modifiers combine. Super can arrive as its own bit or as
// Mod4, and either one gives the command flag.
EventFlags flagsForState(guint state) {
    EventFlags flags = 0;
    if (state & GDK_SHIFT_MASK) flags |= eventflags::maskShift;
    if (state & GDK_CONTROL_MASK) flags |= eventflags::maskControl;
    if (state & GDK_MOD1_MASK) flags |= eventflags::maskAlternate;
    if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) flags |= eventflags::maskCommand;
    if (state & GDK_LOCK_MASK) flags |= eventflags::maskAlphaShift;
    return flags;
}

// Names the one flag a modifier key stands for, left and right alike. For another key it is 0,
// which changes nothing when inputEvent() adds or clears it.
EventFlags flagForModifierKeysym(guint keysym) {
    switch (keysym) {
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return eventflags::maskShift;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return eventflags::maskControl;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R: return eventflags::maskAlternate;
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R: return eventflags::maskCommand;
    case GDK_KEY_Caps_Lock: return eventflags::maskAlphaShift;
    default: return 0;
    }
}

// The key event as the keyboard interfaces carry it; none for keys they have no code for.
std::optional<InputEvent> inputEvent(const GdkEventKey& event) {
    // Stays 0 unless the translation below succeeds; otherwise it takes the key value GDK put in
    // the event.
    guint keysym = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event.window));
    // Translated with no modifiers but with the event's own layout group, so the code names the
    // key and not the character typed: on a US layout Shift+1 is looked up as 1 and not as an
    // exclamation mark.
    if (!gdk_keymap_translate_keyboard_state(keymap, event.hardware_keycode, GdkModifierType(0), event.group, &keysym,
                                             nullptr, nullptr, nullptr)) {
        keysym = event.keyval;
    }
    // Lower case gives a letter one lookup value even when the fallback above supplied a capital.
    const std::optional<KeyCode> code = linuxdesktop::keyCodeForKeysym(gdk_keyval_to_lower(keysym));
    if (!code) return std::nullopt;
    const bool press = event.type == GDK_KEY_PRESS;
    InputEvent input;
    input.keyCode = *code;
    // GDK counts milliseconds and the event carries seconds: 2500 becomes 2.5.
    input.timestamp = event.time / 1000.0;
    EventFlags flags = flagsForState(event.state);
    if (linuxdesktop::isModifierKeyCode(*code)) {
        // GDK gives the state before the event; a flags-changed event carries the state after it.
        const EventFlags flag = flagForModifierKeysym(keysym);
        // Pressing Shift arrives with a state that lacks Shift, so the flag is added; releasing it
        // arrives with Shift still set, so the flag is cleared.
        flags = press ? (flags | flag) : (flags & ~flag);
        input.type = InputEventType::flagsChanged;
    } else if (press) {
        input.type = InputEventType::keyDown;
    } else {
        // Releases of ordinary keys are not reported; only modifier keys produce an event on the
        // way up.
        return std::nullopt;
    }
    input.modifierFlags = flags;
    return input;
}

// The web engine module, opened once beside this module.
struct WebContentModule {
    // Null exactly when the error below is filled, so callers can test either one.
    WebContentFactory factory = nullptr;
    std::string error;
};

// The static local runs the load once and keeps its outcome for the life of the process. A failure
// is kept too: later calls return the same error without trying again. The handle is never closed,
// so the factory pointer stays valid.
const WebContentModule& webContentModule() {
    static const WebContentModule module = [] {
        WebContentModule result;
        Dl_info info{};
        // The address of this very function makes dladdr name the binary that contains it, and the
        // engine module is expected in the same folder.
        if (!::dladdr(reinterpret_cast<void*>(&webContentModule), &info) || !info.dli_fname) {
            result.error = "cannot find the windows module's own folder";
            return result;
        }
        const std::filesystem::path path = std::filesystem::path(info.dli_fname).parent_path() / webContentModuleFileName;
        // RTLD_NOW makes unresolved symbols fail here, where the reason can be reported, and not
        // at some later call. RTLD_LOCAL keeps the engine's symbols from resolving those of
        // modules loaded afterwards.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // Read at once and only once, since dlerror clears its message when it is read; it may
            // also be null, hence the fallback text.
            const char* reason = ::dlerror();
            result.error = "cannot load " + path.string() + ": " + (reason ? reason : "unknown error");
            return result;
        }
        result.factory = reinterpret_cast<WebContentFactory>(::dlsym(handle, webContentFactoryName));
        // A module that loads but lacks the entry point counts as a failure as well, so a null
        // factory comes with a reason.
        if (!result.factory) result.error = path.string() + " has no " + webContentFactoryName;
        return result;
    }();
    return module;
}

// What the windows share with the platform: its services and the local key monitors.
struct Shared {
    // Functions handed in by the caller; each may be empty and is tested before it is called.
    WindowModuleServices services;
    // The map sorts by token and tokens only grow, so walking it gives the order in which monitors
    // were added.
    std::map<std::uint64_t, LocalEventMonitorHandler> keyMonitors;
    // Counts up and is not turned back when a monitor goes, so an old token cannot remove a newer
    // monitor.
    std::uint64_t nextMonitor = 1;
    std::string webEngineError;

    void writeError(const std::string& line) const {
        if (services.writeErrorLine) services.writeErrorLine(line);
    }

    // Local monitors in the order they were added; none when one swallowed the event.
    std::optional<InputEvent> runMonitors(const InputEvent& event) {
        // Each monitor receives what the one before it returned, so an earlier monitor can alter
        // the event for the later ones.
        std::optional<InputEvent> current = event;
        // The tokens are copied first because a handler may add or remove monitors while this
        // runs, which would upset an iteration over the map itself. A monitor added meanwhile does
        // not see the current event.
        std::vector<std::uint64_t> order;
        for (const auto& [token, handler] : keyMonitors) order.push_back(token);
        for (const std::uint64_t token : order) {
            const auto found = keyMonitors.find(token);
            // Removed by an earlier handler during this same event, so it is skipped.
            if (found == keyMonitors.end()) continue;
            // A copy, so that a handler which removes its own monitor does not destroy the
            // function it is running in.
            const LocalEventMonitorHandler handler = found->second;
            current = handler(*current);
            if (!current) return std::nullopt;
        }
        return current;
    }
};

class GtkDeferredWebView;

class GtkPlatformWindow final : public PlatformWindow, public std::enable_shared_from_this<GtkPlatformWindow> {
public:
    // Builds the whole widget tree but leaves the window hidden. The signal handlers receive a
    // bare pointer to this object, which is why the destructor has to disconnect them before the
    // widgets go.
    GtkPlatformWindow(const WindowConfiguration& configuration, std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)), contentSize_(configuration.contentSize), title_(configuration.title) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK keeps its own reference to a toplevel window; this one is ours, and it keeps the
        // pointer valid after gtk_widget_destroy until the destructor releases it.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), toPixels(contentSize_.width), toPixels(contentSize_.height));
        // A window that cannot be resized takes the size its content asks for, so this request is
        // what holds it at the configured size.
        gtk_widget_set_size_request(window_, toPixels(contentSize_.width), toPixels(contentSize_.height));
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_decorated(GTK_WINDOW(window_), configuration.borderless ? FALSE : TRUE);
        // This name is what the "#kestrova-window" selector in the style sheet matches.
        gtk_widget_set_name(window_, "kestrova-window");

        color_ = checkedColor(configuration.backgroundColor);
        const std::string& color = color_;
        style_ = gtk_css_provider_new();
        const std::string css = "#kestrova-window, .kestrova-cover { background-color: " + color + "; }\n"
                                ".kestrova-cover label { color: #f4f4f5; }\n"
                                ".kestrova-cover-title { font-size: 22px; font-weight: 600; }\n"
                                ".kestrova-cover-subtitle { font-size: 13px; opacity: 0.7; }\n";
        gtk_css_provider_load_from_data(style_, css.c_str(), -1, nullptr);

        // The overlay has one main child, the drawn content or later the web widget, and the
        // loading cover lies above it.
        overlay_ = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window_), overlay_);
        drawing_ = gtk_drawing_area_new();
        // Kept past its removal when a web view takes its place.
        g_object_ref_sink(drawing_);
        g_signal_connect(drawing_, "draw", G_CALLBACK(&GtkPlatformWindow::onDraw), this);
        gtk_container_add(GTK_CONTAINER(overlay_), drawing_);
        // Has to come before applyStyle(), which styles only the widgets that exist when it runs.
        buildCover();
        applyStyle(window_);
        // Only the children are marked as shown. The window waits for orderFrontAndMakeKey() and
        // the cover for setCover().
        gtk_widget_show(overlay_);
        gtk_widget_show(drawing_);

        // Presses are seen before the content (the web view) so that a press in the drag zone moves the window.
        press_ = gtk_gesture_multi_press_new(window_);
        // Other mouse buttons never reach onPressed().
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press_), GDK_BUTTON_PRIMARY);
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press_), GTK_PHASE_CAPTURE);
        g_signal_connect(press_, "pressed", G_CALLBACK(&GtkPlatformWindow::onPressed), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkPlatformWindow::onDelete), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkPlatformWindow::onKey), this);
        g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkPlatformWindow::onKey), this);
        gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    }

    // The order matters: handlers and timer first, then the widgets, then our own references to
    // them.
    ~GtkPlatformWindow() override {
        // Destroying the window can emit signals, and these handlers would then run on an object
        // that is already being taken apart.
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(drawing_, this);
        g_signal_handlers_disconnect_by_data(press_, this);
        // A running fade holds a bare pointer to this object and would tick again after it is
        // gone.
        if (fadeSource_) g_source_remove(fadeSource_);
        g_object_unref(press_);
        // Takes down the widget tree. The window and the drawing area stay valid as objects until
        // the references taken in the constructor are dropped below.
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        g_object_unref(drawing_);
        g_object_unref(style_);
        dropServerContent();
    }

    void setTitle(const std::string& title) override {
        title_ = title;
        gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
    }
    std::string title() const override { return title_; }

    // The size is the configured content size in either case; only the position is ever asked of
    // GTK.
    ScreenRect frame() const override {
        // Where it is once on screen (the user may have moved it); before that, where it was put.
        if (!gtk_widget_get_visible(window_) && origin_) return ScreenRect::at(*origin_, contentSize_);
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        GdkRectangle rect{x, y, toPixels(contentSize_.width), toPixels(contentSize_.height)};
        return fromRoot(rect, screenOrigin());
    }
    ScreenSize contentSize() const override { return contentSize_; }

    // Turns a bottom-left origin into the top-left position GTK expects. On a 1080-high primary
    // monitor at root (0, 0), a 400 x 300 window put at (100, 580) goes to x 100, y 1080 - 580 -
    // 300 = 200.
    void setFrameOrigin(ScreenPoint origin) override {
        // Remembered so that frame() can answer before the window has been shown.
        origin_ = finitePoint(origin);
        const ScreenOrigin screen = screenOrigin();
        const int x = screen.x + toPixels(origin_->x);
        const int y = screen.bottom - toPixels(origin_->y) - toPixels(contentSize_.height);
        gtk_window_move(GTK_WINDOW(window_), x, y);
    }

    // Picks the screen with the largest overlap. A window from x 1800 to 2200 across two 1920-wide
    // screens side by side covers 120 of the first and 280 of the second, so the second is
    // returned.
    std::optional<ScreenInfo> screen() const override {
        const ScreenRect window = frame();
        std::optional<ScreenInfo> best;
        double bestArea = 0;
        for (const ScreenInfo& screen : readScreens()) {
            const double width = std::min(window.maxX(), screen.frame.maxX()) - std::max(window.minX(), screen.frame.minX());
            const double height = std::min(window.maxY(), screen.frame.maxY()) - std::max(window.minY(), screen.frame.minY());
            // Both sides are tested because two negative lengths would multiply into a positive
            // area for a screen the window does not touch.
            const double area = width > 0 && height > 0 ? width * height : 0;
            // Strictly greater: zero overlap never counts, which leaves the result empty off
            // screen, and on a tie the earlier screen stays.
            if (area > bestArea) {
                bestArea = area;
                best = screen;
            }
        }
        return best;
    }

    void orderFrontAndMakeKey() override;

    void close() override {
        // Closing a hidden window does nothing, so the close handler runs once for each time the
        // window was shown and not again on a repeated call.
        if (!gtk_widget_get_visible(window_)) return;
        if (closeHandler_) {
            // The handler may replace itself.
            const std::function<void()> handler = closeHandler_;
            handler();
        }
        // Hidden only after the handler has run, so the handler still finds the window visible.
        // The widgets are kept, and the window can be shown again.
        gtk_widget_hide(window_);
    }

    bool isVisible() const override { return gtk_widget_get_visible(window_); }
    void setCloseHandler(std::function<void()> handler) override { closeHandler_ = std::move(handler); }
    void setDragZone(std::function<bool(WindowPoint)> isInZone) override { dragZone_ = std::move(isInZone); }
    void setContentImage(std::shared_ptr<const drawing::Image> image) override {
        image_ = std::move(image);
        // Only asks for a repaint; the picture is moved to the X server, where that is possible,
        // during the next onDraw().
        gtk_widget_queue_draw(drawing_);
    }
    void setMouseDownHandler(std::function<void(WindowPoint)> handler) override { mouseDown_ = std::move(handler); }
    void setKeyDownHandler(std::function<void(const InputEvent&)> handler) override { keyDown_ = std::move(handler); }

    // The web view side.
    void attachWebView(std::weak_ptr<GtkDeferredWebView> view) { webView_ = std::move(view); }
    // Replaces the drawn content with the web engine's widget.
    void setContentWidget(GtkWidget* widget) {
        // The overlay holds a single main child, so the drawing area must leave before the web
        // widget can enter. Our own reference keeps it alive, and setContentImage() may still ask
        // it to redraw.
        gtk_container_remove(GTK_CONTAINER(overlay_), drawing_);
        gtk_container_add(GTK_CONTAINER(overlay_), widget);
        gtk_widget_show(widget);
        // From here on presses and keys belong to the page: onPressed() and onKey() no longer call
        // the handlers for drawn content.
        hasWebContent_ = true;
        // Without the focus, key events would not reach the page until the user clicked into it.
        gtk_widget_grab_focus(widget);
    }
    void setCover(const WebViewLoadingCover& cover, double fadeDuration);
    void setIndicatorFrame(std::shared_ptr<const drawing::Image> frame) {
        // Held by the window, since painting reads the pixels straight from this image.
        indicatorFrame_ = std::move(frame);
        gtk_widget_queue_draw(coverIndicator_);
    }
    GtkWidget* widget() const { return window_; }
    const std::string& backgroundColor() const { return color_; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    // Rounds to the nearest whole pixel and never goes below 1, as GTK needs a positive size: 12.6
    // gives 13 and 0 gives 1.
    static int toPixels(double points) { return std::max(1, static_cast<int>(std::lround(finiteOrZero(points)))); }

    void applyStyle(GtkWidget* widget) {
        // A provider added to a style context styles that one widget and not its children, so the
        // tree is walked and each widget gets it.
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(style_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        if (GTK_IS_CONTAINER(widget)) {
            // GTK returns a fresh list over children it still owns: the list is freed here, the
            // children are not.
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next) applyStyle(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    }

    void buildCover() {
        // An event box can receive pointer events itself, so an opaque cover keeps clicks from the
        // page beneath; setCover() turns on pass-through once the cover is translucent.
        cover_ = gtk_event_box_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(cover_), "kestrova-cover");
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
        coverTitle_ = gtk_label_new("");
        gtk_style_context_add_class(gtk_widget_get_style_context(coverTitle_), "kestrova-cover-title");
        coverSubtitle_ = gtk_label_new("");
        gtk_style_context_add_class(gtk_widget_get_style_context(coverSubtitle_), "kestrova-cover-subtitle");
        // The application draws the indicator's frames with the overlay's drawing code; this only shows them.
        coverIndicator_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(coverIndicator_, indicatorSide, indicatorSide);
        gtk_widget_set_halign(coverIndicator_, GTK_ALIGN_CENTER);
        // 18 points below the subtitle, with the column's spacing.
        gtk_widget_set_margin_top(coverIndicator_, 8);
        // The handler reads indicatorFrame_ anew at each draw, so a new frame needs only a redraw
        // request.
        g_signal_connect(coverIndicator_, "draw", G_CALLBACK(&GtkPlatformWindow::onIndicatorDraw), this);
        gtk_box_pack_start(GTK_BOX(column), coverTitle_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), coverSubtitle_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), coverIndicator_, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(cover_), column);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);
        // Marks the column and its contents as shown while the cover itself stays hidden, so that
        // showing one widget is enough in setCover().
        gtk_widget_show_all(column);
        // Keeps a gtk_widget_show_all on a parent from bringing up the cover by accident.
        gtk_widget_set_no_show_all(cover_, TRUE);
    }

    static gboolean onIndicatorDraw(GtkWidget* widget, cairo_t* cairo, gpointer data) {
        const auto& frame = static_cast<GtkPlatformWindow*>(data)->indicatorFrame_;
        // With no frame the place keeps its size and stays blank, so the labels above it do not
        // move.
        if (!frame || frame->isEmpty()) return FALSE;
        // Cairo only reads the pixels while painting, during which the frame is held here.
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(frame->data())), CAIRO_FORMAT_ARGB32,
            frame->pixelWidth(), frame->pixelHeight(), frame->strideBytes());
        // A scale of zero or less would break the divisions below, so it counts as 1.
        const double scale = frame->scale() > 0 ? frame->scale() : 1;
        const double width = frame->pixelWidth() / scale;
        const double height = frame->pixelHeight() / scale;
        cairo_save(cairo);
        // Centres the frame in its place. A frame of 24 pixels at scale 2 measures 12 points, so
        // in a 12-point place the offset is 0.
        cairo_translate(cairo, (gtk_widget_get_allocated_width(widget) - width) / 2,
                        (gtk_widget_get_allocated_height(widget) - height) / 2);
        // The surface is measured in pixels and the widget in points, so one pixel is drawn 1 /
        // scale points wide.
        cairo_scale(cairo, 1 / scale, 1 / scale);
        cairo_set_source_surface(cairo, surface, 0, 0);
        cairo_paint(cairo);
        cairo_restore(cairo);
        cairo_surface_destroy(surface);
        return FALSE;
    }

    // Tries to move a new picture to the X server first, then paints from there if it can and from
    // the image in memory otherwise.
    static gboolean onDraw(GtkWidget* widget, cairo_t* cairo, gpointer data) {
        auto* self = static_cast<GtkPlatformWindow*>(data);
        self->moveContentToServer(cairo_get_target(cairo));
        cairo_surface_t* surface = nullptr;
        int pixelWidth = 0;
        int pixelHeight = 0;
        if (self->serverContent_) {
            // An extra reference, so the one cairo_surface_destroy at the end is right for both
            // branches and leaves the kept pixmap alive.
            surface = cairo_surface_reference(self->serverContent_);
            pixelWidth = cairo_xlib_surface_get_width(surface);
            pixelHeight = cairo_xlib_surface_get_height(surface);
        } else {
            // The surface made below points into the image's memory without copying it, so the
            // image is held until painting is done.
            const std::shared_ptr<const drawing::Image> image = self->image_;
            if (!image || image->isEmpty()) return FALSE;
            surface = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image->data())), CAIRO_FORMAT_ARGB32,
                image->pixelWidth(), image->pixelHeight(), image->strideBytes());
            pixelWidth = image->pixelWidth();
            pixelHeight = image->pixelHeight();
        }
        const double width = gtk_widget_get_allocated_width(widget);
        const double height = gtk_widget_get_allocated_height(widget);
        cairo_save(cairo);
        // Stretches the picture over the whole area: 800 x 600 pixels in a 400 x 300 area are
        // drawn at half size on both axes.
        cairo_scale(cairo, width / pixelWidth, height / pixelHeight);
        cairo_set_source_surface(cairo, surface, 0, 0);
        cairo_paint(cairo);
        cairo_restore(cairo);
        cairo_surface_destroy(surface);
        // FALSE lets other draw handling go on after this one.
        return FALSE;
    }

    // On X11 the picture is kept where the window system keeps windows' contents: in a pixmap of the X server,
    // from which every later exposure is painted by the same server-side composite as before. The process then
    // holds no copy of it. The pixels go up with a plain XPutImage: painting them in through Cairo would leave a
    // shared-memory upload buffer of the picture's size mapped in this process for good. Elsewhere (another
    // backend, a scaled output) the picture stays here and is painted from memory as before.
    void moveContentToServer(cairo_surface_t* target) {
        // Nothing new to move. This is the usual case on later repaints, as image_ is emptied once
        // its pixels are on the server.
        if (!image_ || image_->isEmpty()) return;
        if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_XLIB) return;
        double scaleX = 0;
        double scaleY = 0;
        cairo_surface_get_device_scale(target, &scaleX, &scaleY);
        // With a device scale other than 1 the picture stays in memory and onDraw() scales it from
        // there.
        if (scaleX != 1 || scaleY != 1) return;
        const int width = image_->pixelWidth();
        const int height = image_->pixelHeight();
        // A pixmap of its own for each picture.
        dropServerContent();
        // Created similar to the target, so it belongs to the same display, and with alpha, which
        // is expected to give it depth 32.
        cairo_surface_t* pixmap = cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR_ALPHA, width, height);
        // XPutImage needs a real X drawable whose depth equals that of the picture. If any of this
        // does not hold, the new surface is dropped and image_ stays, so onDraw() paints from
        // memory.
        if (cairo_surface_status(pixmap) != CAIRO_STATUS_SUCCESS ||
            cairo_surface_get_type(pixmap) != CAIRO_SURFACE_TYPE_XLIB || cairo_xlib_surface_get_depth(pixmap) != 32 ||
            cairo_xlib_surface_get_width(pixmap) != width || cairo_xlib_surface_get_height(pixmap) != height) {
            cairo_surface_destroy(pixmap);
            return;
        }
        // Cairo must finish its own pending work on the surface before Xlib draws to it directly;
        // the matching cairo_surface_mark_dirty follows the upload.
        cairo_surface_flush(pixmap);
        Display* display = cairo_xlib_surface_get_display(pixmap);
        const Drawable drawable = cairo_xlib_surface_get_drawable(pixmap);
        // Cairo's ARGB32 is premultiplied 32-bit words in the host's byte order: the depth-32 ZPixmap format.
        XImage* picture = XCreateImage(display, nullptr, 32, ZPixmap, 0,
                                       reinterpret_cast<char*>(const_cast<std::uint32_t*>(image_->data())),
                                       static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                                       image_->strideBytes());
        if (!picture) {
            cairo_surface_destroy(pixmap);
            return;
        }
        // Ownership passes to the member; dropServerContent() releases it later.
        serverContent_ = pixmap;
        // XCreateImage assumes the server's byte order. The pixels are in the host's order, and
        // saying so lets Xlib swap them when the two differ.
        picture->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
        GC context = XCreateGC(display, drawable, 0, nullptr);
        // Xlib has taken the pixels by the time this returns, so the image may be released below.
        XPutImage(display, drawable, context, picture, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFreeGC(display, context);
        picture->data = nullptr; // the image's own memory, not Xlib's
        XDestroyImage(picture);
        // Tells Cairo that the pixmap was changed behind its back, so it does not rely on anything
        // it knew about the old contents.
        cairo_surface_mark_dirty(serverContent_);
        // Gives up this window's hold on the pixels. An empty image_ also makes the next call
        // return early, and onDraw() then paints from the pixmap.
        image_.reset();
    }

    void dropServerContent() {
        // Cairo created the pixmap, so destroying the last reference to the surface frees it on
        // the server too. The pointer is cleared so that a second call does nothing.
        if (serverContent_) cairo_surface_destroy(serverContent_);
        serverContent_ = nullptr;
    }

    // Decides in a fixed order: the drag zone wins, then the handler for drawn content, and
    // otherwise the press goes on to the web view.
    static void onPressed(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer data) {
        auto* self = static_cast<GtkPlatformWindow*>(data);
        // GTK counts y from the top and WindowPoint from the bottom: in a window 300 high, a press
        // at y 20 becomes 280.
        const WindowPoint point{x, gtk_widget_get_allocated_height(self->window_) - y};
        if (self->dragZone_ && self->dragZone_(point)) {
            // Claiming the sequence keeps the press from the content, which would otherwise react
            // to a click that moves the window.
            gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
            GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
            const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
            gdouble rootX = 0;
            gdouble rootY = 0;
            // The window manager takes over the move and needs the pointer's place on the whole
            // screen, not in the window.
            if (event) gdk_event_get_root_coords(event, &rootX, &rootY);
            gtk_window_begin_move_drag(GTK_WINDOW(self->window_), GDK_BUTTON_PRIMARY, static_cast<gint>(rootX),
                                       static_cast<gint>(rootY), event ? gdk_event_get_time(event) : GDK_CURRENT_TIME);
            return;
        }
        if (!self->hasWebContent_ && self->mouseDown_) {
            gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
            // A copy, since the handler may set another one while it runs.
            const std::function<void(WindowPoint)> handler = self->mouseDown_;
            handler(point);
            return;
        }
        // Denying the sequence lets the press travel on to the widget under the pointer.
        gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        // The user's close hides the window; it stays usable.
        static_cast<GtkPlatformWindow*>(data)->close();
        // TRUE stops GTK's default answer to a close request, which would destroy the window.
        return TRUE;
    }

    // Serves presses and releases alike and runs before GTK hands the key to the focused widget.
    // TRUE ends the event here; FALSE lets it go on.
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkPlatformWindow*>(data);
        const std::optional<InputEvent> input = inputEvent(*event);
        // A key without a code, or the release of an ordinary key, passes to GTK without any
        // monitor seeing it.
        if (!input) return FALSE;
        // Keep this window and its platform alive through handlers that may close or drop them.
        const std::shared_ptr<GtkPlatformWindow> keep = self->shared_from_this();
        const std::shared_ptr<Shared> shared = self->shared_;
        // The monitors come before the window's own key handler, and one that swallows the event
        // also keeps it from the page.
        const std::optional<InputEvent> passed = shared->runMonitors(*input);
        if (!passed) return TRUE;
        // Only key-downs in a window without web content go to the handler; modifier changes are
        // seen by the monitors alone and then continue to GTK.
        if (!self->hasWebContent_ && self->keyDown_ && passed->type == InputEventType::keyDown) {
            const std::function<void(const InputEvent&)> handler = self->keyDown_;
            handler(*passed);
            return TRUE;
        }
        // GTK goes on with its own event, so what a monitor changed in the InputEvent affects
        // later monitors and the key handler but not the web view.
        return FALSE;
    }

    static gboolean onFadeTick(gpointer data) {
        auto* self = static_cast<GtkPlatformWindow*>(data);
        // Measured from the clock and not by counting ticks, so late ticks do not lengthen the
        // fade. The clock counts microseconds.
        const double elapsed = (g_get_monotonic_time() - self->fadeStart_) / 1e6;
        // Capped at 1 so that the last tick lands on the target. A fade from 1 to 0 over 0.4 s
        // stands at progress 0.25 and alpha 0.75 after 0.1 s.
        const double progress = self->fadeDuration_ > 0 ? std::min(1.0, elapsed / self->fadeDuration_) : 1.0;
        self->coverAlpha_ = self->fadeFrom_ + (self->fadeTo_ - self->fadeFrom_) * progress;
        gtk_widget_set_opacity(self->cover_, self->coverAlpha_);
        if (progress < 1) return G_SOURCE_CONTINUE;
        // Returning G_SOURCE_REMOVE ends the timer, so its id must be forgotten; removing it again
        // later would name a source that no longer exists.
        self->fadeSource_ = 0;
        return G_SOURCE_REMOVE;
    }

    std::shared_ptr<Shared> shared_;
    // Fixed at construction; the window cannot be resized.
    ScreenSize contentSize_;
    std::string title_;
    std::string color_;
    // The place last asked for, empty until setFrameOrigin() is called; frame() uses it only while
    // the window is hidden.
    std::optional<ScreenPoint> origin_;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* drawing_ = nullptr;
    GtkWidget* cover_ = nullptr;
    GtkWidget* coverTitle_ = nullptr;
    GtkWidget* coverSubtitle_ = nullptr;
    GtkWidget* coverIndicator_ = nullptr;
    std::shared_ptr<const drawing::Image> indicatorFrame_;
    GtkCssProvider* style_ = nullptr;
    GtkGesture* press_ = nullptr;
    // Set once by setContentWidget() and never cleared.
    bool hasWebContent_ = false;
    // The opacity the cover has at this moment, updated on each tick, so that a new fade can start
    // from where an interrupted one stopped.
    double coverAlpha_ = 1;
    double fadeFrom_ = 1;
    double fadeTo_ = 1;
    double fadeDuration_ = 0;
    // Monotonic time in microseconds, while fadeDuration_ is in seconds.
    gint64 fadeStart_ = 0;
    // 0 means that no fade is running.
    guint fadeSource_ = 0;
    std::function<void()> closeHandler_;
    std::function<bool(WindowPoint)> dragZone_;
    std::shared_ptr<const drawing::Image> image_; // until it is moved to the server
    cairo_surface_t* serverContent_ = nullptr;     // the picture on the X server, once it is there
    std::function<void(WindowPoint)> mouseDown_;
    std::function<void(const InputEvent&)> keyDown_;
    // Weak, as the view points weakly back at the window: neither keeps the other alive, and
    // whoever asked for the view owns it.
    std::weak_ptr<GtkDeferredWebView> webView_;
};

void GtkPlatformWindow::setCover(const WebViewLoadingCover& cover, double fadeDuration) {
    gtk_label_set_text(GTK_LABEL(coverTitle_), cover.title.c_str());
    gtk_label_set_text(GTK_LABEL(coverSubtitle_), cover.subtitle.c_str());
    // A fade in progress would keep overwriting the opacity set below, so it ends first.
    // coverAlpha_ keeps the value it had reached.
    if (fadeSource_) {
        g_source_remove(fadeSource_);
        fadeSource_ = 0;
    }
    // Hides at once without fading; the texts above are still updated.
    if (!cover.visible) {
        gtk_widget_hide(cover_);
        return;
    }
    const double alpha = std::clamp(finiteOrZero(cover.alpha), 0.0, 1.0);
    // A fading cover lets the pointer through to the page.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), cover_, alpha < 1 ? TRUE : FALSE);
    gtk_widget_show(cover_);
    // Fades from the present opacity, so a change in mid-fade does not jump: stopped at 0.6 and
    // sent to 0, it runs from 0.6 to 0 over the full new duration. With no duration or no change
    // of alpha the value is set directly.
    if (fadeDuration > 0 && alpha != coverAlpha_) {
        fadeFrom_ = coverAlpha_;
        fadeTo_ = alpha;
        fadeDuration_ = fadeDuration;
        fadeStart_ = g_get_monotonic_time();
        // A tick every 16 ms gives about 60 steps a second.
        fadeSource_ = g_timeout_add(16, &GtkPlatformWindow::onFadeTick, this);
        return;
    }
    coverAlpha_ = alpha;
    gtk_widget_set_opacity(cover_, coverAlpha_);
}

// A web view whose engine is created when its window is first shown: until then it keeps the page to load.
class GtkDeferredWebView final : public WebView, public std::enable_shared_from_this<GtkDeferredWebView> {
public:
    GtkDeferredWebView(std::weak_ptr<GtkPlatformWindow> window, WebViewConfiguration configuration, WebViewDelegate& delegate,
               std::string backgroundColor)
        : window_(std::move(window)), configuration_(std::move(configuration)), delegate_(delegate),
          backgroundColor_(std::move(backgroundColor)) {}

    void loadHTMLString(const std::string& html) override {
        if (content_) {
            content_->loadHTMLString(html);
            return;
        }
        // Only the latest page is kept; an earlier one that was never shown is replaced.
        pendingHTML_ = html;
    }

    void evaluateJavaScript(const std::string& script, std::function<void()> completion) override {
        if (content_) {
            content_->evaluateJavaScript(script, std::move(completion));
            return;
        }
        // No page yet to run it in: it completes, later.
        if (!completion) return;
        // GLib passes only a bare pointer, so the completion moves to the heap and the idle
        // callback takes it back into a unique_ptr, which frees it after the run.
        auto* pending = new std::function<void()>(std::move(completion));
        // Runs from the main loop, so the completion is never called inside evaluateJavaScript().
        // The script itself is dropped.
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
                (*run)();
                return G_SOURCE_REMOVE;
            },
            pending);
    }

    void setLoadingCover(const WebViewLoadingCover& cover, double fadeDuration) override {
        // The cover belongs to the window and not to the engine, so it can be set before the
        // engine starts. Once the window is gone this does nothing.
        if (auto window = window_.lock()) window->setCover(cover, fadeDuration);
    }

    void setLoadingIndicatorFrame(std::shared_ptr<const drawing::Image> frame) override {
        if (auto window = window_.lock()) window->setIndicatorFrame(std::move(frame));
    }

    // The window is being shown: the engine starts, with the page kept so far.
    void realize() {
        // Called each time the window is brought to the front, so it must do its work only once. A
        // failure is remembered too, and the error is written a single time for each view.
        if (content_ || failed_) return;
        auto window = window_.lock();
        if (!window) return;
        const WebContentModule& module = webContentModule();
        // Starts with the reason the module could not be loaded; if it did load, the factory gets
        // this string to fill in its own.
        std::string error = module.error;
        WebContent* content = module.factory ? module.factory(configuration_, delegate_, backgroundColor_, error) : nullptr;
        if (!content) {
            failed_ = true;
            window->shared()->writeError("kestrova: the settings page cannot be shown: " + error);
            return;
        }
        // The factory returns a bare pointer, which this view owns from here on.
        content_.reset(content);
        // The widget takes its place in the window before the kept page is loaded into it.
        window->setContentWidget(content_->widget());
        if (pendingHTML_) {
            content_->loadHTMLString(*pendingHTML_);
            // No longer needed: with content_ set, later pages go straight to the engine.
            pendingHTML_.reset();
        }
    }

private:
    std::weak_ptr<GtkPlatformWindow> window_;
    WebViewConfiguration configuration_;
    WebViewDelegate& delegate_;
    std::string backgroundColor_;
    // The page asked for before the engine exists; empty again once realize() has passed it on.
    std::optional<std::string> pendingHTML_;
    // Null until realize() succeeds, and the other methods choose their path by it.
    std::unique_ptr<WebContent> content_;
    bool failed_ = false;
};

// The engine starts before the window appears, so the web widget is already in place when the
// window is first shown.
void GtkPlatformWindow::orderFrontAndMakeKey() {
    if (auto view = webView_.lock()) view->realize();
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // A GDK window exists only once the widget is realized, which the show above brings about,
    // hence the order and the test. There is no user event at hand to give a time, so
    // GDK_CURRENT_TIME stands in.
    if (GdkWindow* gdkWindow = gtk_widget_get_window(window_)) gdk_window_focus(gdkWindow, GDK_CURRENT_TIME);
}

// What a save panel needs after runSavePanel() has returned. It is created for each panel and
// freed by the response handler.
struct SavePanelRun {
    std::function<void(std::optional<std::filesystem::path>)> completion;
    std::vector<std::string> allowedExtensions;
};

class GtkWindowPlatform final : public WindowPlatform {
public:
    // The shared state is held jointly with each window, so a window that outlives the platform
    // still has its services and monitors.
    explicit GtkWindowPlatform(WindowModuleServices services) : shared_(std::make_shared<Shared>()) {
        shared_->services = std::move(services);
    }

    std::shared_ptr<PlatformWindow> makeWindow(const WindowConfiguration& configuration) override {
        return std::make_shared<GtkPlatformWindow>(configuration, shared_);
    }

    std::shared_ptr<WebView> makeWebView(PlatformWindow& window, const WebViewConfiguration& configuration,
                                         WebViewDelegate& delegate) override {
        // A window from another implementation makes this throw std::bad_cast, so only windows
        // from makeWindow() may be passed.
        auto& gtkWindow = dynamic_cast<GtkPlatformWindow&>(window);
        // The view gets only a weak pointer to the window, which works because makeWindow()
        // creates windows in a shared_ptr.
        auto view = std::make_shared<GtkDeferredWebView>(gtkWindow.weak_from_this(), configuration, delegate,
                                                 gtkWindow.backgroundColor());
        gtkWindow.attachWebView(view);
        // A window already on screen shows its page at once.
        if (gtkWindow.isVisible()) view->realize();
        return view;
    }

    std::vector<ScreenInfo> screens() const override { return readScreens(); }

    // The primary monitor, which readScreens() puts first; none when no screen is found.
    std::optional<ScreenInfo> mainScreen() const override {
        std::vector<ScreenInfo> all = readScreens();
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    // The same flip as in fromRoot() but without a height, since a point has none: root y 200 over
    // a bottom of 1080 gives 880. Without a pointer device the result is the zero point.
    ScreenPoint mouseLocation() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return {};
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        const ScreenOrigin origin = screenOrigin();
        return {static_cast<double>(x - origin.x), static_cast<double>(origin.bottom - y)};
    }

    void runSavePanel(const SavePanelOptions& options, PlatformWindow* parent,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override {
        GtkPlatformWindow* parentWindow = parent ? dynamic_cast<GtkPlatformWindow*>(parent) : nullptr;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            options.title.c_str(), parentWindow ? GTK_WINDOW(parentWindow->widget()) : nullptr,
            GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories ? TRUE : FALSE);
        if (!options.proposedFileName.empty()) gtk_file_chooser_set_current_name(chooser, options.proposedFileName.c_str());
        if (!options.allowedExtensions.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            std::string name;
            for (const std::string& extension : options.allowedExtensions) {
                // Each extension becomes a pattern, and all of them share one filter whose name
                // lists them: "png" and "jpg" read as "*.png, *.jpg".
                gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
                name += (name.empty() ? "*." : ", *.") + extension;
            }
            gtk_file_filter_set_name(filter, name.c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // Blocks the parent while the panel is open; without a parent there is nothing to hold
        // back.
        gtk_window_set_modal(GTK_WINDOW(dialog), parentWindow ? TRUE : FALSE);
        // Owned by the signal connection until the response arrives, when onSavePanelResponse()
        // takes it over.
        auto* run = new SavePanelRun{std::move(completion), options.allowedExtensions};
        g_signal_connect(dialog, "response", G_CALLBACK(&GtkWindowPlatform::onSavePanelResponse), run);
        // Returns at once. The completion is called later from the main loop, when the user
        // answers.
        gtk_widget_show(dialog);
    }

    void revealInFileBrowser(const std::filesystem::path& item) override {
        // Without such a service the request is silently dropped.
        if (shared_->services.revealInFileBrowser) shared_->services.revealInFileBrowser(item);
    }

    EventMonitorToken addLocalKeyMonitor(LocalEventMonitorHandler handler) override {
        // Tokens grow with each call, which is what makes runMonitors() follow the order of
        // adding.
        const std::uint64_t token = shared_->nextMonitor++;
        shared_->keyMonitors.emplace(token, std::move(handler));
        return {token};
    }

    // An unknown or already removed token changes nothing. Removing from within a handler is
    // allowed, as runMonitors() looks each token up again.
    void removeLocalKeyMonitor(EventMonitorToken token) override { shared_->keyMonitors.erase(token.value); }

    // Loads the engine module but creates no view. The outcome is the one realize() will use
    // later, so a reason returned here also holds for the windows.
    std::optional<std::string> prepareWebViews() override {
        const WebContentModule& module = webContentModule();
        if (module.factory) return std::nullopt;
        return module.error;
    }

private:
    // Runs for each way of ending the panel; Cancel or closing the dialog leaves the choice empty.
    static void onSavePanelResponse(GtkDialog* dialog, gint response, gpointer data) {
        // Takes ownership back from the signal connection, so the state is freed at the end on
        // each path.
        std::unique_ptr<SavePanelRun> run(static_cast<SavePanelRun*>(data));
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            // GTK returns a newly allocated string, or null when the choice has no local path; the
            // string is copied and then freed.
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = std::filesystem::path(file);
                g_free(file);
            }
        }
        // The file gets the offered type when the user typed a name without it.
        if (chosen && !run->allowedExtensions.empty()) {
            std::string extension = chosen->extension().string();
            // The extension comes with its dot, while the allowed list has none.
            if (!extension.empty()) extension.erase(0, 1);
            // Only the typed extension is lowered, so the allowed list must be in lower case to
            // match. With "png" allowed, "chart.PNG" stays as it is, "chart" becomes "chart.png"
            // and "chart.v2" becomes "chart.v2.png".
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const auto& allowed = run->allowedExtensions;
            if (std::find(allowed.begin(), allowed.end(), extension) == allowed.end()) {
                *chosen += "." + allowed.front();
            }
        }
        // Destroying the dialog must not bring a second response to a handler whose data is about
        // to be freed.
        g_signal_handlers_disconnect_by_data(dialog, data);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        // Called last, when the dialog is gone, so the completion may open another panel or close
        // the parent.
        if (run->completion) run->completion(std::move(chosen));
    }

    std::shared_ptr<Shared> shared_;
};

} // namespace
} // namespace kestrova::gtkwindows

// Exported under its plain C name so it can be looked up in the loaded module. The caller owns the
// returned platform; on failure it gets null and the reason in `error`.
extern "C" __attribute__((visibility("default"))) kestrova::WindowPlatform*
kestrova_make_window_platform(const kestrova::WindowModuleServices& services, std::string& error) {
    // GTK has to be started before any window or screen call, so the platform is not created
    // without it.
    if (!kestrova::linuxshell::startGtk()) {
        error = "GTK cannot open the display";
        return nullptr;
    }
    return new kestrova::gtkwindows::GtkWindowPlatform(services);
}
