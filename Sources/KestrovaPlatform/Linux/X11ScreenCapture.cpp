/*
 * Reads an X11 desktop into window lists and images. A State object holds the X connection and a
 * thread; public calls hand that thread a task and either wait for it up to a deadline or pass a
 * completion for it to run. A capture goes from a request to an area in root coordinates, then
 * through a window pixmap or a grab of the root, into a premultiplied ARGB image that is finally
 * scaled to the requested size. Grabs of the root first take our own overlapping panels off the
 * screen and put them back afterwards. The atomic flags are written mostly on the thread and read
 * by callers without waiting.
 */
#include "KestrovaPlatform/Linux/X11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <pixman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Linux/Internal/XRect.h"
#include "KestrovaPlatform/Linux/Internal/XSharedMemory.h"
#include "KestrovaPlatform/Linux/Internal/XEventThread.h"
#include "KestrovaPlatform/ScreenCapture/PanelWindowLevel.h"

namespace kestrova {

using namespace linuxdesktop;

namespace {

// Bounds the wait of the synchronous public calls and also the request to hide our panels before a
// grab.
constexpr double kCaptureCallSeconds = 2.0;
// Once our panels are off the screen, the grab waits for what they covered to be repainted: for the first repaint
// at most this long, then until no more comes for the quiet time, and never longer than the limit in all.
constexpr double kFirstRepaintSeconds = 0.3;
constexpr double kRepaintQuietSeconds = 0.05;
constexpr double kRepaintLimitSeconds = 0.5;
// Bounds each side of a grabbed display area and of the scaled output. At the limit an image takes
// 16384 * 16384 * 4 bytes, which is 1 GiB.
constexpr int kMaximumImageSide = 16384;

// Levels of the window server the capture filters expect (Quartz window levels).
constexpr std::int64_t kDockLevel = 20;
constexpr std::int64_t kPopUpMenuLevel = 101;

using Area = XRect;

// Rounds to the nearest pixel. NaN and infinities become 0, and the result stays within -65536 to
// 65536, so adding a monitor's offset to it stays far from the limits of int.
int toPixels(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::clamp(std::lround(value), -1L * kMaximumImageSide * 4, 1L * kMaximumImageSide * 4));
}

// The position of the mask's lowest set bit, for example 8 for 0xFF00. The test of `mask` itself
// ends the loop for a zero mask, which gives 0.
int channelShift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// One channel of a pixel, widened to 8 bits.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
    // A visual without colour masks reports 0 here, and the division below needs a mask with at
    // least one bit.
    if (!mask) return 0;
    const int shift = channelShift(mask);
    const unsigned long bits = mask >> shift;
    const unsigned long value = (pixel & mask) >> shift;
    // Scales by the channel's own maximum so that full intensity reaches 255 at any width. With
    // mask 0xF800, shift is 11 and bits is 31: a value of 31 gives 255, and 16 gives 16 * 255 / 31
    // = 131.
    return static_cast<std::uint32_t>(value * 255 / bits);
}

// Copies an X image into `target` at (x, y) as premultiplied ARGB. Depth 32 images carry their (premultiplied) alpha;
// every other depth is opaque.
void copyPixels(XImage* image, drawing::Image& target, int x, int y) {
    const bool alpha = image->depth == 32;
    // When the image's 32-bit words already have the target's layout, they are copied as they are.
    // Other layouts, such as 16-bit pixels, go through XGetPixel and the masks, which costs a call
    // for each pixel.
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                        image->blue_mask == 0xFF && image->byte_order == LSBFirst;
    for (int row = 0; row < image->height; ++row) {
        const int targetRow = y + row;
        // Rows and columns that fall outside the target are skipped, so x and y may be negative or
        // the image larger than the target.
        if (targetRow < 0 || targetRow >= target.pixelHeight()) continue;
        std::uint32_t* out = target.data() + static_cast<std::size_t>(targetRow) * target.pixelWidth();
        // Rows are stepped by bytes_per_line, not by width, because X may pad each row.
        const auto* in = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(row) *
                                                                                  image->bytes_per_line);
        for (int column = 0; column < image->width; ++column) {
            const int targetColumn = x + column;
            if (targetColumn < 0 || targetColumn >= target.pixelWidth()) continue;
            if (direct) {
                // At depth 24 the top byte is padding with no defined value, so it is forced to
                // opaque: 0x00336699 becomes 0xFF336699.
                out[targetColumn] = alpha ? in[column] : (in[column] | 0xFF000000u);
                continue;
            }
            const unsigned long pixel = XGetPixel(image, column, row);
            out[targetColumn] = 0xFF000000u | channel(pixel, image->red_mask) << 16 |
                                channel(pixel, image->green_mask) << 8 | channel(pixel, image->blue_mask);
        }
    }
}

// The image at the requested size: as it is when it already has it, else scaled with bilinear filtering.
std::shared_ptr<const drawing::Image> scaledTo(std::shared_ptr<drawing::Image> source, std::int64_t width,
                                              std::int64_t height) {
    const int outWidth = static_cast<int>(std::clamp<std::int64_t>(width, 1, kMaximumImageSide));
    const int outHeight = static_cast<int>(std::clamp<std::int64_t>(height, 1, kMaximumImageSide));
    // A failed grab arrives here as null and is passed on as null, so callers need no check of
    // their own before scaling.
    if (!source || source->isEmpty()) return nullptr;
    if (source->pixelWidth() == outWidth && source->pixelHeight() == outHeight) return source;
    auto scaled = std::make_shared<drawing::Image>(outWidth, outHeight, 1.0);
    pixman_image_t* from = pixman_image_create_bits(PIXMAN_a8r8g8b8, source->pixelWidth(), source->pixelHeight(),
                                                    source->data(), source->strideBytes());
    pixman_image_t* to =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, outWidth, outHeight, scaled->data(), scaled->strideBytes());
    pixman_transform_t transform;
    // Pixman's transform maps destination coordinates to source coordinates, so the factor is
    // source over output: shrinking 3840 pixels to 1920 uses 2.0, not 0.5.
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(double(source->pixelWidth()) / outWidth),
                                pixman_double_to_fixed(double(source->pixelHeight()) / outHeight));
    pixman_image_set_transform(from, &transform);
    pixman_image_set_filter(from, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Bilinear samples at the border reach past the source. Padding repeats the edge pixels there;
    // without it they would blend with transparent black and leave a faded rim.
    pixman_image_set_repeat(from, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, outWidth, outHeight);
    pixman_image_unref(from);
    pixman_image_unref(to);
    return scaled;
}

// The text of a window's name property in UTF-8: _NET_WM_NAME, else WM_NAME in whatever encoding it was set.
std::optional<std::string> windowTitle(Display* display, Window window) {
    if (auto name = stringProperty(display, window, atom(display, "_NET_WM_NAME"))) return name;
    XTextProperty property{};
    if (!XGetWMName(display, window, &property) || !property.value) return std::nullopt;
    std::optional<std::string> title;
    char** list = nullptr;
    int count = 0;
    // Negative results are errors, while a positive one counts characters that could not be
    // converted. Accepting those too keeps a partly converted title rather than dropping it.
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list) {
        title.emplace(count > 0 && list[0] ? list[0] : "");
        XFreeStringList(list);
    }
    XFree(property.value);
    return title;
}

// One window as describe() found it. Level 0 is an ordinary window, and `ours` is set only when
// `panels` knows the window as one of its own, not for every window of this process.
struct ListedWindow {
    Window window = None;
    Area rect; // root coordinates
    std::optional<std::int32_t> processIdentifier;
    std::optional<std::string> title;
    std::int64_t level = 0;
    bool ours = false;
};

} // namespace

// Everything the capture thread works with. Once the thread runs, the X calls are made in its
// tasks, and the plain members belong to it; the flags that public methods read from other threads
// are atomic.
struct X11ScreenCapture::State {
    DisplayConnection display;
    std::shared_ptr<X11Display> panels;
    Window root = None;
    int screen = 0;
    std::atomic<bool> sharedMemory{false};
    std::unique_ptr<SharedSegment> segment;
    bool composite = false;
    bool damage = false;
    int damageEventBase = 0;
    std::atomic<bool> accessible{false};
    std::atomic<bool> windowManagerSeen{false};
    std::atomic<bool> compositorSeen{false};
    int damageEvents = 0; // on the thread
    std::unique_ptr<XEventThread> thread;

    ~State() {
        // The thread goes first because its event handler and its tasks hold a raw pointer to this
        // State. The segment follows while `display` is still open, since members are destroyed
        // only after this body.
        thread.reset();
        segment.reset();
    }

    // ---- On the thread.

    void onEvent(const XEvent& event) {
        // Extension events are numbered from a base the server assigns. The count only grows, and
        // waitForRepaint compares values of it to learn whether something was drawn.
        if (damage && event.type == damageEventBase + XDamageNotify) ++damageEvents;
    }

    // The root position that Quartz coordinates count from. Without a monitor marked primary the
    // first one serves, so the list must hold at least one.
    std::pair<int, int> primaryOrigin() {
        const auto monitors = readMonitors(display.get(), root);
        for (const MonitorGeometry& monitor : monitors) {
            if (monitor.primary) return {monitor.x, monitor.y};
        }
        return {monitors.front().x, monitors.front().y};
    }

    bool probeAccess() {
        XErrorTrap trap(display.get());
        XImage* image = XGetImage(display.get(), root, 0, 0, 1, 1, AllPlanes, ZPixmap);
        // The pixel counts as readable only if an image came back and the trap, once synchronised
        // with the server, holds no error.
        const bool readable = image != nullptr && !trap.sync();
        if (image) XDestroyImage(image);
        accessible = readable;
        return readable;
    }

    bool compositorRuns() {
        // Each screen has its own selection, which a compositing manager owns while it runs:
        // screen 0 gives _NET_WM_CM_S0. It is asked anew before a pixmap capture because the
        // manager can start or stop at any time.
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        const bool runs = XGetSelectionOwner(display.get(), atom(display.get(), name.c_str())) != None;
        compositorSeen = runs;
        return runs;
    }

    // Reads what the lists and captures need to know of one window. Gives nothing for a window
    // that is gone, not viewable, a desktop, or InputOnly, which has no pixels.
    std::optional<ListedWindow> describe(Window window) {
        Display* d = display.get();
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
        if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = None;
        // The position in the attributes is relative to the parent, which is a frame when a window
        // manager has reparented the window. Translating the window's own (0, 0) gives root
        // coordinates in either case.
        if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
        ListedWindow listed;
        listed.window = window;
        listed.rect = {x, y, attributes.width, attributes.height};
        if (const auto types = cardinals(d, window, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
            for (const unsigned long type : *types) {
                if (type == atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) return std::nullopt;
                if (type == atom(d, "_NET_WM_WINDOW_TYPE_DOCK")) listed.level = kDockLevel;
            }
        }
        listed.processIdentifier = windowProcess(d, window);
        listed.title = windowTitle(d, window);
        std::optional<PanelLevel> ownLevel;
        // The panel display is asked only about windows that name this process. A window of ours
        // that it does not know is treated like another application's.
        if (panels && listed.processIdentifier == static_cast<std::int32_t>(::getpid())) {
            ownLevel = panels->panelLevel(static_cast<std::uint32_t>(window));
        }
        // The order decides the level: a panel's own level wins even if it is override-redirect,
        // and override-redirect in turn replaces the dock level, so such a dock is listed at 101
        // instead of 20.
        if (ownLevel) {
            listed.ours = true;
            listed.level = panelWindowLevel(*ownLevel);
        } else if (attributes.override_redirect) {
            listed.level = kPopUpMenuLevel;
        }
        return listed;
    }

    // Front to back.
    std::vector<ListedWindow> listWindows() {
        Display* d = display.get();
        XErrorTrap trap(d);
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> topLevel;
        if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
            topLevel.assign(children, children + count); // bottom to top
        }
        if (children) XFree(children);
        const bool managed = linuxdesktop::hasWindowManager(d);
        windowManagerSeen = managed;
        std::vector<Window> bottomToTop;
        // With a manager, the root's children are mostly its frames, so the clients come from its
        // own list. If that list is absent or empty, the root's children are used as they are.
        const auto stacking = managed ? cardinals(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW)
                                      : std::nullopt;
        if (stacking && !stacking->empty()) {
            // The clients in the manager's order, then the windows it does not manage, above them.
            bottomToTop.assign(stacking->begin(), stacking->end());
            for (const Window window : topLevel) {
                XWindowAttributes attributes{};
                // Only override-redirect children are added. The manager's frames among the
                // children are left out, since their clients are already in the list.
                if (XGetWindowAttributes(d, window, &attributes) && attributes.override_redirect) {
                    bottomToTop.push_back(window);
                }
            }
        } else {
            bottomToTop = std::move(topLevel);
        }
        std::vector<ListedWindow> windows;
        // Walks from the top down. Clients A, B and a menu M are collected as A, B, M and listed
        // as M, B, A.
        for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
            if (auto listed = describe(*it)) windows.push_back(std::move(*listed));
        }
        (void)trap.sync(); // windows that vanished while being read are simply not listed
        return windows;
    }

    // Makes the segment hold at least `bytes`. It is kept between grabs and replaced only by a
    // larger one; the old one is released before the new one is attached, so the two never exist
    // together.
    bool ensureSegment(std::size_t bytes) {
        if (segment && segment->size() >= bytes) return true;
        segment.reset();
        segment = SharedSegment::attach(display.get(), bytes);
        if (!segment) sharedMemory = false; // a server on another machine cannot share memory with us
        return segment != nullptr;
    }

    // A rectangle of a drawable through shared memory (the root only), else the core request; null when the
    // drawable is gone.
    XImage* readImage(Drawable drawable, const Area& area, bool isRoot) {
        Display* d = display.get();
        // The shared image is laid out for the default visual and depth, which are those of the
        // root. A window's pixmap may have another depth, so it takes the core request.
        if (isRoot && sharedMemory) {
            // Created without data or segment information because the size needed is known only
            // from the image's bytes_per_line. Both are filled in below, before the read.
            XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                            ZPixmap, nullptr, nullptr, static_cast<unsigned>(area.width),
                                            static_cast<unsigned>(area.height));
            if (image) {
                const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
                if (ensureSegment(bytes)) {
                    image->data = segment->data();
                    image->obdata = reinterpret_cast<char*>(segment->info());
                    XErrorTrap trap(d);
                    const bool read = XShmGetImage(d, drawable, image, area.x, area.y, AllPlanes) && !trap.sync();
                    // The returned image points into the one shared segment, so it must be copied
                    // and released with destroyImage before the next read overwrites or replaces
                    // that memory.
                    if (read) return image;
                }
                // The read failed, so the image is detached from the segment, which stays for
                // later grabs, and the core request below gets its turn.
                image->data = nullptr;
                XDestroyImage(image);
            }
        }
        XErrorTrap trap(d);
        XImage* image = XGetImage(d, drawable, area.x, area.y, static_cast<unsigned>(area.width),
                                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
        if (trap.sync() && image) {
            XDestroyImage(image);
            return nullptr;
        }
        return image;
    }

    void destroyImage(XImage* image) {
        // Only images from the shared path carry the segment's information in obdata, which tells
        // them from XGetImage results that own their pixels.
        if (segment && image->obdata == reinterpret_cast<char*>(segment->info())) {
            image->data = nullptr; // the shared segment stays
        }
        XDestroyImage(image);
    }

    // A root rectangle; what lies outside the root is black.
    std::shared_ptr<drawing::Image> grabRoot(const Area& area) {
        Display* d = display.get();
        auto picture = std::make_shared<drawing::Image>(area.width, area.height, 1.0);
        std::fill(picture->data(), picture->data() + static_cast<std::size_t>(area.width) * area.height, 0xFF000000u);
        // The server refuses to read a rectangle that reaches outside the root, so only the
        // visible part is requested. For an area at x = -10 with width 100, that part starts at 0
        // with width 90 and is copied to column 10 of the picture.
        const auto visible = intersection(area, {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)});
        // An area wholly outside the root is a valid black picture; null is kept for a failed
        // read.
        if (!visible) return picture;
        XImage* image = readImage(root, *visible, true);
        if (!image) return nullptr;
        copyPixels(image, *picture, visible->x - area.x, visible->y - area.y);
        destroyImage(image);
        return picture;
    }

    // Waits until what our hidden panels covered has been repainted, as the damage to the root shows.
    void waitForRepaint() {
        const auto started = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        };
        int seen = damageEvents;
        double wait = kFirstRepaintSeconds;
        while (elapsed() < kRepaintLimitSeconds) {
            const int before = seen;
            // The wait must keep delivering events to onEvent, since this code occupies the thread
            // itself. Each repaint starts a new quiet period: with reports at 0.10 and 0.14
            // seconds the wait ends at about 0.19.
            thread->waitUntil([&] { return damageEvents != before; }, std::min(wait, kRepaintLimitSeconds - elapsed()));
            // No repaint came in time, so the screen is taken as settled. Without XDamage the
            // count never moves, and the wait ends here after the first 0.3 seconds.
            if (damageEvents == before) return;
            seen = damageEvents;
            wait = kRepaintQuietSeconds;
        }
    }

    // A root rectangle with our panels that overlap it off the screen for the moment.
    std::shared_ptr<drawing::Image> grabRootWithoutPanels(const Area& area) {
        std::vector<std::uint32_t> covering;
        if (panels) {
            for (const ListedWindow& window : listWindows()) {
                if (window.ours && intersection(window.rect, area)) {
                    covering.push_back(static_cast<std::uint32_t>(window.window));
                }
            }
        }
        // With nothing of ours in the way, the grab needs neither the hiding nor the wait for a
        // repaint.
        if (covering.empty()) return grabRoot(area);
        Display* d = display.get();
        // Tracking starts before the panels are hidden so that the repaint they cause is counted.
        // Raw rectangles report each drawing; the other levels stay silent until the damage has
        // been subtracted.
        Damage tracker = damage ? XDamageCreate(d, root, XDamageReportRawRectangles) : None;
        // Sends the tracker's creation out now. The panels are hidden through `panels`, not
        // through this connection, and a request still buffered here would reach the server too
        // late.
        XFlush(d);
        const auto hidden = panels->hidePanelsForCapture(covering, kCaptureCallSeconds);
        if (!hidden.empty()) waitForRepaint();
        auto picture = grabRoot(area);
        // Runs even when the grab gave null, so a failed read does not leave panels hidden. Only
        // the panels reported as hidden are put back.
        panels->restorePanelsAfterCapture(hidden);
        if (tracker != None) {
            XDamageDestroy(d, tracker);
            XFlush(d);
        }
        return picture;
    }

    // Reads the window from its off-screen contents, so windows lying over it do not show. Null
    // means that this way is closed, and takeWindow then reads the root instead.
    std::shared_ptr<drawing::Image> grabWindowPixmap(const ListedWindow& window) {
        Display* d = display.get();
        XErrorTrap trap(d);
        // The compositing manager redirects top-level windows: the window's own frame, or the one around it.
        const Window top = topLevelOf(d, window.window);
        if (top == None) return nullptr;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, top, &attributes)) return nullptr;
        int x = 0;
        int y = 0;
        Window child = None;
        if (!XTranslateCoordinates(d, window.window, top, 0, 0, &x, &y, &child)) return nullptr;
        const Pixmap pixmap = XCompositeNameWindowPixmap(d, top);
        // Naming the pixmap fails on the server's side if `top` is not redirected or not viewable.
        // The error arrives only with this synchronisation, so the pixmap must not be used before
        // it.
        if (trap.sync()) return nullptr;
        std::shared_ptr<drawing::Image> picture;
        // The pixmap includes the top-level's border, while the translated position counts from
        // inside it. A client at (4, 24) in a frame with a border of 1 is read from (5, 25).
        const Area area{x + attributes.border_width, y + attributes.border_width, window.rect.width, window.rect.height};
        if (XImage* image = readImage(pixmap, area, false)) {
            picture = std::make_shared<drawing::Image>(area.width, area.height, 1.0);
            copyPixels(image, *picture, 0, 0);
            destroyImage(image);
        }
        XFreePixmap(d, pixmap);
        (void)trap.sync();
        return picture;
    }

    std::shared_ptr<const drawing::Image> takeDisplay(const DisplayCaptureRequest& request) {
        const auto monitors = readMonitors(display.get(), root);
        // IDs start at 1 and follow the order of the monitor list, as shareableContent hands them
        // out. The list is read anew here, so an ID holds only while that order does.
        if (request.displayID < 1 || request.displayID > monitors.size()) return nullptr;
        const MonitorGeometry& monitor = monitors[request.displayID - 1];
        // The source rectangle is relative to its monitor: with a monitor at x = 1920, a left edge
        // of 100 is read from root column 2020. Sizes are made at least 1 so that an empty
        // rectangle still gives a valid image.
        const Area area{monitor.x + toPixels(request.sourceRect.minX()), monitor.y + toPixels(request.sourceRect.minY()),
                        std::clamp(toPixels(std::fabs(request.sourceRect.width)), 1, kMaximumImageSide),
                        std::clamp(toPixels(std::fabs(request.sourceRect.height)), 1, kMaximumImageSide)};
        return scaledTo(grabRootWithoutPanels(area), request.outputWidth, request.outputHeight);
    }

    std::shared_ptr<const drawing::Image> takeWindow(const WindowCaptureRequest& request) {
        std::optional<ListedWindow> window;
        for (ListedWindow& listed : listWindows()) {
            if (listed.window == static_cast<Window>(request.windowID)) window = std::move(listed);
        }
        // A window that is gone (or no longer on the screen) gives no image, never another one's.
        if (!window || window->rect.width < 1 || window->rect.height < 1) return nullptr;
        std::shared_ptr<drawing::Image> picture;
        if (composite && compositorRuns()) picture = grabWindowPixmap(*window);
        // The fallback shows what is on the screen at the window's place, including other
        // applications' windows that lie over it.
        if (!picture) picture = grabRootWithoutPanels(window->rect);
        // The window may have gone while its pixels were read.
        if (!describe(window->window)) return nullptr;
        return scaledTo(std::move(picture), request.outputWidth, request.outputHeight);
    }
};

std::unique_ptr<X11ScreenCapture> X11ScreenCapture::connect(std::shared_ptr<X11Display> panels,
                                                            const char* displayName) {
    auto state = std::make_shared<State>();
    state->panels = std::move(panels);
    state->display = openDisplay(displayName);
    // Without a server the thread is never created, and the public methods test for exactly that
    // before they post any work.
    if (state->display) {
        Display* d = state->display.get();
        state->screen = DefaultScreen(d);
        state->root = RootWindow(d, state->screen);
        state->sharedMemory = sharedMemoryOffered(d);
        int major = 0;
        int minor = 0;
        int eventBase = 0;
        int errorBase = 0;
        state->composite = XCompositeQueryExtension(d, &eventBase, &errorBase) &&
                           XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
        state->damage = XDamageQueryExtension(d, &state->damageEventBase, &errorBase);
        State* raw = state.get();
        // Started after the extension fields are set, because the handler reads them for each
        // event.
        state->thread = std::make_unique<XEventThread>(d, [raw](XEvent& event) { raw->onEvent(event); });
        (void)state->thread->call<bool>(
            [raw] {
                raw->compositorRuns();
                raw->windowManagerSeen = linuxdesktop::hasWindowManager(raw->display.get());
                return raw->probeAccess();
            },
            kCaptureCallSeconds);
    }
    return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(state)));
}

X11ScreenCapture::X11ScreenCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}

void X11ScreenCapture::setPanels(std::shared_ptr<X11Display> panels) {
    // The thread's tasks read this pointer without a lock, so it has to be set before any listing
    // or capture is asked for. The probe made by connect does not touch it.
    state_->panels = std::move(panels);
}

X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::preflightScreenCaptureAccess() const { return state_->accessible.load(); }

bool X11ScreenCapture::requestScreenCaptureAccess() {
    if (!state_->thread) return false;
    // Nobody is asked on X11: the screen is read again on the capture's thread, and the answer known now is given
    // without waiting for it (the next preflight reads the new one).
    State* raw = state_.get();
    state_->thread->post([raw] { (void)raw->probeAccess(); });
    return state_->accessible.load();
}

std::optional<std::vector<WindowListEntry>> X11ScreenCapture::onScreenWindowList() const {
    if (!state_->thread) return std::nullopt;
    State* raw = state_.get();
    return state_->thread->call<std::vector<WindowListEntry>>(
        [raw] {
            // Bounds are given relative to the primary monitor. With that monitor at root x =
            // 1920, a window at 2000 is reported at 80 and one at 0 at -1920.
            const auto [originX, originY] = raw->primaryOrigin();
            std::vector<WindowListEntry> entries;
            for (const ListedWindow& window : raw->listWindows()) {
                WindowListEntry entry;
                entry.windowNumber = static_cast<std::uint32_t>(window.window);
                entry.ownerProcessIdentifier = window.processIdentifier;
                entry.layer = window.level;
                entry.isOnScreen = true;
                entry.bounds = QuartzRect{double(window.rect.x - originX), double(window.rect.y - originY),
                                          double(window.rect.width), double(window.rect.height)};
                entry.title = window.title;
                entries.push_back(std::move(entry));
            }
            return entries;
        },
        kCaptureCallSeconds);
}

std::optional<ShareableContent> X11ScreenCapture::shareableContent() {
    // Unlike the window list, this also needs a successful read of the screen, as last found by
    // the probe.
    if (!state_->thread || !state_->accessible) return std::nullopt;
    State* raw = state_.get();
    return state_->thread->call<ShareableContent>(
        [raw] {
            const auto [originX, originY] = raw->primaryOrigin();
            ShareableContent content;
            std::uint32_t number = 0;
            for (const MonitorGeometry& monitor : readMonitors(raw->display.get(), raw->root)) {
                ShareableDisplay display;
                display.displayID = ++number;
                display.frame = {double(monitor.x - originX), double(monitor.y - originY), double(monitor.width),
                                 double(monitor.height)};
                display.width = monitor.width;
                display.modePixelWidth = monitor.width; // one pixel per point
                content.displays.push_back(display);
            }
            for (const ListedWindow& window : raw->listWindows()) {
                content.windows.push_back({static_cast<std::uint32_t>(window.window),
                                           {double(window.rect.x - originX), double(window.rect.y - originY),
                                            double(window.rect.width), double(window.rect.height)}});
            }
            return content;
        },
        kCaptureCallSeconds);
}

std::shared_ptr<const drawing::Image> X11ScreenCapture::captureDisplay(const DisplayCaptureRequest& request) {
    if (!state_->thread) return nullptr;
    State* raw = state_.get();
    return state_->thread
        ->call<std::shared_ptr<const drawing::Image>>([raw, request] { return raw->takeDisplay(request); },
                                                      kCaptureCallSeconds)
        .value_or(nullptr);
}

std::shared_ptr<const drawing::Image> X11ScreenCapture::captureWindow(const WindowCaptureRequest& request) {
    if (!state_->thread) return nullptr;
    State* raw = state_.get();
    return state_->thread
        ->call<std::shared_ptr<const drawing::Image>>([raw, request] { return raw->takeWindow(request); },
                                                      kCaptureCallSeconds)
        .value_or(nullptr);
}

void X11ScreenCapture::beginDisplayCapture(const DisplayCaptureRequest& request, ImageCompletion completion) {
    // Without a thread the completion runs at once on the caller's thread. Otherwise it runs on
    // the capture thread, where a slow completion holds up later captures and listings.
    if (!state_->thread) return completion(nullptr);
    State* raw = state_.get();
    state_->thread->post([raw, request, completion = std::move(completion)] { completion(raw->takeDisplay(request)); });
}

void X11ScreenCapture::beginWindowCapture(const WindowCaptureRequest& request, ImageCompletion completion) {
    if (!state_->thread) return completion(nullptr);
    State* raw = state_.get();
    state_->thread->post([raw, request, completion = std::move(completion)] { completion(raw->takeWindow(request)); });
}

// These flags can change after connection: shared memory turns off when a segment cannot be
// attached, each window listing refreshes the window manager's flag, and window captures refresh
// the compositor's where XComposite is usable.
bool X11ScreenCapture::usesSharedMemory() const { return state_->sharedMemory; }
bool X11ScreenCapture::hasWindowManager() const { return state_->windowManagerSeen.load(); }
bool X11ScreenCapture::hasCompositingManager() const { return state_->compositorSeen.load(); }

} // namespace kestrova
