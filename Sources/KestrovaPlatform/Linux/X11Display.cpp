#include "KestrovaPlatform/Linux/X11Display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Linux/Internal/XRect.h"
#include "KestrovaPlatform/Linux/Internal/XEventThread.h"
#include "KestrovaPlatform/Linux/Internal/XSharedMemory.h"

namespace kestrova {

using namespace linuxdesktop;

namespace {

constexpr double kCallSeconds = 2.0;
// How long the pointer stays watched after it was last asked for with no panel on the screen: a dictation's
// placements and records ask several times within a few seconds.
constexpr double kPointerWatchSeconds = 2.0;

// CARDINAL values of a root window property; empty when it is not set.
std::vector<long> rootCardinals(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, atom(display, name), 0, 1024, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && data) {
        const auto* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
}

int toInt(double value) { return static_cast<int>(std::lround(finiteOrZero(value))); }

} // namespace

class X11Panel;

struct X11Display::Shared {
    struct Monitor {
        MouseMonitorScope scope;
        MouseDownHandler handler;
    };

    MainQueue& queue;
    DisplayConnection display;
    Window root = None;
    Visual* visual = nullptr;
    Colormap colormap = None;
    int xinputOpcode = 0;
    int xfixesEventBase = 0;
    int randrEventBase = 0;
    Atom workAreaAtom = None;
    Atom currentDesktopAtom = None;
    // The compositing manager's selection, and whether someone owns it (X thread only): without a compositor the
    // alpha of our 32-bit windows is not blended, so panels are shaped to what they show.
    Atom compositorSelection = None;
    bool compositing = false;
    std::unique_ptr<XEventThread> thread; // goes first, while the connection is still open

    // The primary monitor's left and bottom edges in X coordinates: where global points have their origin.
    mutable std::mutex geometryMutex;
    int originX = 0;
    int originBottom = 0;

    // The screens as last read on the thread, read again whenever RandR or the work area says they changed: the
    // main queue asks for them several times a dictation and must not wait on the server for them.
    mutable std::mutex screensMutex;
    std::vector<ScreenInfo> screens;

    // The pointer as last read on the thread, so that asking for it never waits on the server. While it is
    // watched (a panel is on the screen, or it was asked for within kPointerWatchSeconds) each burst of raw motion
    // is followed by one reading. Unwatched, the mouse moving wakes the thread once: that first motion marks the
    // reading out of date and turns motion events off; the next key press or click reads it again (as a shortcut
    // press comes before the asks it leads to) and turns them back on.
    mutable std::mutex pointerMutex;
    ScreenPoint pointer;
    bool pointerCurrent = false; // no motion has been reported since it was read
    bool pointerWatched = false;
    std::chrono::steady_clock::time_point pointerAskedAt;
    // On the thread.
    bool pointerReadDue = false;
    bool motionSelected = false;
    bool keysSelected = false;
    std::set<Window> shownPanels;

    // Main queue.
    std::map<Window, std::weak_ptr<X11Panel>> panels;
    std::map<MonitorToken, Monitor> monitors;
    MonitorToken nextToken = 1;
    std::uint64_t frontOrder = 0;
    GSettings* interfaceSettings = nullptr;
    bool settingsLookedUp = false;
    // The setting as last read; read again when GSettings says it changed (the overlay asks at every frame, and a
    // read through the settings backend costs far more than the frame's other questions).
    bool animationsEnabled = true;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // On the thread: counts each panel's shows and hides as the server carries them out, so a capture that took a
    // panel off the screen puts it back only when nothing changed meanwhile.
    std::map<Window, std::uint64_t> visibilityGeneration;

    // MIT-SHM for the panels' frames (X thread): a frame's parts are copied, one after another, into a segment the
    // server is done with and put from there, so their pixels do not go down the connection. The server is done with
    // a segment once it has handled the last put made from it, which a completion event or any later event or reply
    // tells (requests are handled in order). Each completion event wakes the thread once more, so a put asks for one
    // only when no other segment is known to be free: its event then frees them all, and with three segments two
    // frames in three go without. A frame that finds none free goes down the connection rather than wait. Off for
    // good when the server lacks the extension or refuses a segment (one on another machine).
    struct FrameSegment {
        std::unique_ptr<SharedSegment> memory;
        unsigned long lastPut = 0; // the request that last read it; 0: none since it was attached
    };
    bool sharedMemory = false;
    std::array<FrameSegment, 3> frameSegments;

    Shared(MainQueue& mainQueue, DisplayConnection connection)
        : queue(mainQueue), display(std::move(connection)) {}
    ~Shared() {
        thread.reset();
        frameSegments = {};
        if (interfaceSettings) {
            g_signal_handlers_disconnect_by_data(interfaceSettings, this);
            g_object_unref(interfaceSettings);
        }
    }

    XRect toX(const ScreenRect& rect) const {
        std::lock_guard lock(geometryMutex);
        const ScreenRect r = finiteRect(rect);
        const int width = std::max(1, toInt(std::fabs(r.width)));
        const int height = std::max(1, toInt(std::fabs(r.height)));
        return {toInt(r.minX()) + originX, originBottom - toInt(r.minY()) - height, width, height};
    }
    ScreenPoint fromX(int x, int y) const {
        std::lock_guard lock(geometryMutex);
        return {static_cast<double>(x - originX), static_cast<double>(originBottom - y)};
    }
    ScreenRect fromX(const XRect& rect) const {
        const ScreenPoint bottomLeft = fromX(rect.x, rect.y + rect.height);
        return {bottomLeft.x, bottomLeft.y, static_cast<double>(rect.width), static_cast<double>(rect.height)};
    }

    // On the thread.
    std::vector<ScreenInfo> readScreens() {
        Display* d = display.get();
        std::vector<XRect> frames;
        std::vector<std::string> names;
        int primary = 0;
        for (const MonitorGeometry& monitor : readMonitors(d, root)) {
            if (monitor.primary) primary = static_cast<int>(frames.size());
            frames.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
            names.push_back(monitor.name);
        }
        {
            std::lock_guard lock(geometryMutex);
            originX = frames[primary].x;
            originBottom = frames[primary].y + frames[primary].height;
        }
        // The work area of the current desktop: what panels and docks leave free.
        std::optional<XRect> workArea;
        const auto area = rootCardinals(d, root, "_NET_WORKAREA");
        const auto current = rootCardinals(d, root, "_NET_CURRENT_DESKTOP");
        const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current[0]);
        if (area.size() >= desktop * 4 + 4) {
            workArea = XRect{static_cast<int>(area[desktop * 4]), static_cast<int>(area[desktop * 4 + 1]),
                             static_cast<int>(area[desktop * 4 + 2]), static_cast<int>(area[desktop * 4 + 3])};
        }
        std::vector<ScreenInfo> screens;
        // The primary monitor comes first, as the interface's first screen is the one with the origin.
        std::vector<std::size_t> order{static_cast<std::size_t>(primary)};
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i != static_cast<std::size_t>(primary)) order.push_back(i);
        }
        for (const std::size_t i : order) {
            ScreenInfo screen;
            screen.displayNumber = static_cast<std::uint32_t>(i + 1);
            screen.name = names[i];
            screen.frame = fromX(frames[i]);
            const auto visible = workArea ? intersection(frames[i], *workArea) : std::nullopt;
            screen.visibleFrame = fromX(visible.value_or(frames[i]));
            screen.pixelScale = 1;
            screens.push_back(std::move(screen));
        }
        return screens;
    }

    // On the thread.
    void refreshScreens() {
        std::vector<ScreenInfo> read = readScreens();
        std::lock_guard lock(screensMutex);
        screens = std::move(read);
    }

    // On the thread: the raw events the root is watched for. Presses always (the mouse-down monitors); motion
    // and key presses as the pointer's watch needs them.
    void selectRawEvents(bool motion, bool keys) {
        if (motion == motionSelected && keys == keysSelected) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        if (motion) XISetMask(bits, XI_RawMotion);
        if (keys) XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display.get(), root, &mask, 1);
        motionSelected = motion;
        keysSelected = keys;
    }

    // On the thread. Motion is watched from before the query on, so no move after the reading goes unreported.
    ScreenPoint readPointer() {
        selectRawEvents(true, false);
        const std::optional<RootPoint> read = queryPointer(display.get(), root);
        const std::optional<ScreenPoint> location = read ? std::optional(fromX(read->x, read->y)) : std::nullopt;
        pointerReadDue = false;
        std::lock_guard lock(pointerMutex);
        if (location) pointer = *location; // else on another screen of the display: where it left ours
        pointerCurrent = true;
        return pointer;
    }

    // On the thread, when the pointer becomes watched.
    void watchPointer() {
        bool current = false;
        {
            std::lock_guard lock(pointerMutex);
            current = pointerCurrent;
        }
        if (!current) readPointer();
    }

    // On the thread, after each event: a reading the events asked for is taken once no more of them are queued,
    // not only when the thread next idles (work posted while panels draw can keep it from idling for a while).
    void readPointerAfterBurst() {
        if (pointerReadDue && XEventsQueued(display.get(), QueuedAlready) == 0) readPointer();
    }

    void onRawMotion() {
        bool watched = false;
        {
            std::lock_guard lock(pointerMutex);
            watched = pointerWatched;
            if (!watched) pointerCurrent = false;
        }
        if (watched) {
            pointerReadDue = true; // once the burst is handled
            return;
        }
        selectRawEvents(false, true);
        // A key pressed before the server took that selection in sent us nothing; one still held is read for now.
        char keys[32] = {};
        XQueryKeymap(display.get(), keys);
        if (std::any_of(std::begin(keys), std::end(keys), [](char byte) { return byte != 0; })) pointerReadDue = true;
    }

    // On the thread, before it waits: the reading a burst of events asked for, and the end of the watch.
    std::optional<double> onIdle() {
        if (pointerReadDue) readPointer();
        std::lock_guard lock(pointerMutex);
        if (!pointerWatched || !shownPanels.empty()) return std::nullopt;
        const double left = kPointerWatchSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                                  pointerAskedAt).count();
        if (left > 0) return left;
        pointerWatched = false;
        return std::nullopt;
    }

    void onEvent(XEvent& event);
    void deliverRawPress(ScreenPoint location);
    void reshapePanels();
    void restack();

    // A panel that covers a whole monitor and takes the mouse (a drag selection's) takes every press and drag over
    // the screen; shaped to its outline it would let them through to the windows below, so without a compositing
    // manager it holds a pointer grab while it is shown, as screen-region pickers do. Smaller panels never grab.
    Window pointerGrabWindow = None;
    bool coversAMonitor(Window window) {
        Display* d = display.get();
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, window, &attributes)) return false;
        for (const MonitorGeometry& monitor : readMonitors(d, root)) {
            if (attributes.x == monitor.x && attributes.y == monitor.y && attributes.width == monitor.width &&
                attributes.height == monitor.height) {
                return true;
            }
        }
        return false;
    }
    // On the thread: puts these parts of `pixels` (laid out as a frame of `strideBytes` a row) at the same place in
    // the pixmap; false when they could not be put.
    bool putParts(Pixmap pixmap, GC gc, const std::uint32_t* pixels, int width, int height, int strideBytes,
                  const std::vector<XRect>& parts) {
        Display* d = display.get();
        std::size_t bytes = 0;
        for (const XRect& part : parts) bytes += static_cast<std::size_t>(part.width) * part.height * 4;
        FrameSegment* segment = freeFrameSegment(bytes, static_cast<std::size_t>(width) * height * 4);
        if (!segment) return putPartsByConnection(pixmap, gc, pixels, width, height, strideBytes, parts);
        const unsigned long processed = LastKnownRequestProcessed(d);
        const bool otherFree = std::any_of(frameSegments.begin(), frameSegments.end(), [&](const FrameSegment& other) {
            return &other != segment && other.memory && segmentDone(other, processed);
        });
        char* at = segment->memory->data();
        const std::size_t stride = static_cast<std::size_t>(strideBytes) / 4;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const XRect& part = parts[i];
            const std::size_t rowBytes = static_cast<std::size_t>(part.width) * 4;
            XImage* image = XShmCreateImage(d, visual, 32, ZPixmap, at, segment->memory->info(),
                                            static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
            if (!image) {
                segment->lastPut = NextRequest(d) - 1;
                return putPartsByConnection(pixmap, gc, pixels, width, height, strideBytes, parts);
            }
            for (int y = 0; y < part.height; ++y) {
                std::memcpy(at + rowBytes * static_cast<std::size_t>(y),
                            pixels + stride * static_cast<std::size_t>(part.y + y) + part.x, rowBytes);
            }
            // Only the frame's last put may ask to hear when it is done: the ones before it are done by then.
            XShmPutImage(d, pixmap, gc, image, 0, 0, part.x, part.y, static_cast<unsigned>(part.width),
                         static_cast<unsigned>(part.height), i + 1 == parts.size() && !otherFree ? True : False);
            XDestroyImage(image); // the structure only; the pixels are the segment's
            at += rowBytes * static_cast<std::size_t>(part.height);
        }
        segment->lastPut = NextRequest(d) - 1;
        reportFramePut(true);
        return true;
    }

    static bool segmentDone(const FrameSegment& segment, unsigned long processed) {
        return segment.lastPut == 0 || static_cast<long>(processed - segment.lastPut) >= 0;
    }

    bool putPartsByConnection(Pixmap pixmap, GC gc, const std::uint32_t* pixels, int width, int height,
                              int strideBytes, const std::vector<XRect>& parts) {
        Display* d = display.get();
        XImage* image = XCreateImage(d, visual, 32, ZPixmap, 0, reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, strideBytes);
        if (!image) return false;
        for (const XRect& part : parts) {
            XPutImage(d, pixmap, gc, image, part.x, part.y, part.x, part.y, static_cast<unsigned>(part.width),
                      static_cast<unsigned>(part.height));
        }
        image->data = nullptr; // the pixels are the caller's
        XDestroyImage(image);
        reportFramePut(false);
        return true;
    }

    // A segment of at least `bytes` the server is done with; none when all are busy or shared memory is off. One
    // that must grow is made for frames of `frameBytes` and somewhat more, as a panel grows; the first time all are
    // made, so that the thread never waits for an attachment while the server is busy with the others.
    FrameSegment* freeFrameSegment(std::size_t bytes, std::size_t frameBytes) {
        if (!sharedMemory || bytes == 0) return nullptr;
        Display* d = display.get();
        const unsigned long processed = LastKnownRequestProcessed(d);
        FrameSegment* grown = nullptr;
        for (FrameSegment& segment : frameSegments) {
            if (!segmentDone(segment, processed)) continue;
            if (segment.memory && segment.memory->size() >= bytes) return &segment;
            if (!grown) grown = &segment;
        }
        if (!grown) return nullptr;
        const std::size_t wanted = std::max(bytes, frameBytes);
        const std::size_t size = (wanted + kSegmentGrain - 1) / kSegmentGrain * kSegmentGrain + kSegmentGrain;
        for (FrameSegment& segment : frameSegments) {
            if (&segment != grown && segment.memory) continue;
            segment = {SharedSegment::attach(d, size), 0};
            if (!segment.memory) {
                sharedMemory = false;
                frameSegments = {};
                console()->writeErrorLine("Kestrova: the X server refused a shared memory segment (a display on "
                                          "another machine?); the overlay's frames go over the connection");
                return nullptr;
            }
        }
        return grown;
    }
    static constexpr std::size_t kSegmentGrain = 256 * 1024;

    void grabPointerIfShaped(Window window) {
        Display* d = display.get();
        if (compositing || !coversAMonitor(window)) return;
        if (XGrabPointer(d, window, False, ButtonPressMask | ButtonReleaseMask | ButtonMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime) == GrabSuccess) {
            pointerGrabWindow = window;
        }
    }
    void releasePointerGrab(Window window) {
        if (pointerGrabWindow != window) return;
        XUngrabPointer(display.get(), CurrentTime);
        pointerGrabWindow = None;
    }
};

class X11Panel final : public DisplayPanel, public std::enable_shared_from_this<X11Panel> {
public:
    X11Panel(std::shared_ptr<X11Display::Shared> shared, Window window, const ScreenRect& frame)
        : shared_(std::move(shared)), window_(window), frame_(frame) {}

    ~X11Panel() override {
        stopMove();
        {
            std::lock_guard lock(registryMutex());
            shared_->panels.erase(window_);
        }
        shared_->thread->post([keep = shared_.get(), window = window_, pixmap = pixmap_, gc = gc_, shape = shape_] {
            Display* d = keep->display.get();
            freeShapeMask(d, shape->value);
            keep->visibilityGeneration.erase(window);
            keep->shownPanels.erase(window);
            keep->releasePointerGrab(window);
            XDestroyWindow(d, window);
            if (pixmap->value != None) XFreePixmap(d, pixmap->value);
            if (gc->value) XFreeGC(d, gc->value);
        });
    }

    ScreenRect frame() const override { return frame_; }
    using DisplayPanel::setFrame;
    void setFrame(const ScreenRect& frame, double animationDuration, TimingCurve curve) override {
        // A move under way goes on from where the window has got to.
        const ScreenRect from = shownFrame();
        stopMove();
        frame_ = frame;
        if (onScreen_ && animationDuration > 0 && std::isfinite(animationDuration) && !(from == frame)) {
            move_ = Move{from, shared_->queue.uptime(), animationDuration, curve, {}};
            // Steps on the main queue's clock while the move lasts; the window follows on the X thread.
            move_->timer = shared_->queue.scheduleRepeating(moveStepInterval, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->stepMove();
            });
        } else {
            placeWindow(frame);
        }
        upload();
    }
    // Where the window is (or was last placed) during an animated move; the frame otherwise.
    ScreenRect shownFrame() const {
        if (!move_) return frame_;
        return interpolated(move_->from, frame_, move_->curve.value((shared_->queue.uptime() - move_->start) /
                                                                    move_->duration));
    }
    void setLevel(PanelLevel level) override {
        level_ = level;
        if (onScreen_) shared_->restack();
    }
    void orderFrontWithoutActivating() override {
        onScreen_ = true;
        frontStamp_ = ++shared_->frontOrder;
        shared_->thread->post([keep = shared_.get(), window = window_, takesMouse = !ignoresMouse_] {
            ++keep->visibilityGeneration[window];
            keep->shownPanels.insert(window);
            {
                std::lock_guard lock(keep->pointerMutex);
                keep->pointerWatched = true;
            }
            keep->watchPointer();
            XMapWindow(keep->display.get(), window);
            if (takesMouse) keep->grabPointerIfShaped(window);
        });
        shared_->restack();
    }
    void orderOut() override {
        onScreen_ = false;
        if (move_) {
            stopMove();
            placeWindow(frame_);
        }
        shared_->thread->post([keep = shared_.get(), window = window_] {
            ++keep->visibilityGeneration[window];
            keep->shownPanels.erase(window);
            keep->releasePointerGrab(window);
            XUnmapWindow(keep->display.get(), window);
        });
    }
    bool isOnScreen() const override { return onScreen_; }
    void setIgnoresMouseEvents(bool ignores) override {
        ignoresMouse_ = ignores;
        shared_->thread->post([keep = shared_.get(), window = window_, ignores] {
            Display* d = keep->display.get();
            if (ignores) {
                keep->releasePointerGrab(window);
                // An empty input shape: the pointer falls through to whatever lies below.
                XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
                XFixesSetWindowShapeRegion(d, window, ShapeInput, 0, 0, empty);
                XFixesDestroyRegion(d, empty);
            } else {
                XFixesSetWindowShapeRegion(d, window, ShapeInput, 0, 0, None);
            }
        });
    }
    bool ignoresMouseEvents() const override { return ignoresMouse_; }
    void setContentAlpha(double alpha) override {
        const double clamped = std::clamp(finiteOrZero(alpha), 0.0, 1.0);
        if (clamped == contentAlpha_) return;
        contentAlpha_ = clamped;
        upload();
    }
    double contentAlpha() const override { return contentAlpha_; }
    void displayFrame(std::shared_ptr<const drawing::Image> frame) override {
        lastFrame_ = std::move(frame);
        upload();
    }
    void displayFrameChangedWithin(std::shared_ptr<const drawing::Image> frame,
                                   const drawing::PixelBounds& changed) override {
        ChangedSince hint{lastFrame_, changed};
        lastFrame_ = std::move(frame);
        upload(std::move(hint));
    }
    std::uint32_t windowNumber() const override { return static_cast<std::uint32_t>(window_); }

    PanelLevel level() const { return level_.load(); }
    std::uint64_t frontStamp() const { return frontStamp_; }
    // Puts the newest frame up again (the compositor came or went, so the window's shape changes).
    void refresh() { upload(); }
    Window window() const { return window_; }

    static std::mutex& registryMutex() {
        static std::mutex mutex;
        return mutex;
    }

private:
    template <typename T>
    struct Held {
        T value{};
    };

    struct Move {
        ScreenRect from;
        double start = 0;
        double duration = 0;
        TimingCurve curve;
        WorkItem timer;
    };
    static constexpr double moveStepInterval = 1.0 / 60;

    static ScreenRect interpolated(const ScreenRect& from, const ScreenRect& to, double progress) {
        const auto mix = [progress](double a, double b) { return a + (b - a) * progress; };
        return {mix(from.x, to.x), mix(from.y, to.y), mix(from.width, to.width), mix(from.height, to.height)};
    }

    void stepMove() {
        if (!move_) return;
        if (shared_->queue.uptime() - move_->start >= move_->duration) {
            stopMove();
            placeWindow(frame_); // the end frame exactly, whatever the curve's rounding
            return;
        }
        placeWindow(shownFrame());
    }

    void stopMove() {
        if (!move_) return;
        move_->timer.cancel();
        move_.reset();
    }

    void placeWindow(const ScreenRect& frame) {
        const XRect rect = shared_->toX(frame);
        shared_->thread->post([keep = shared_.get(), window = window_, rect] {
            XMoveResizeWindow(keep->display.get(), window, rect.x, rect.y, static_cast<unsigned>(rect.width),
                              static_cast<unsigned>(rect.height));
        });
    }

    // The frame a new one was drawn over and the pixels where they can differ.
    struct ChangedSince {
        std::shared_ptr<const drawing::Image> base;
        drawing::PixelBounds changed;
    };

    // Puts the newest frame, at the content alpha, into the window's background pixmap, which the server then
    // shows and repaints by itself. The frame is shared, not copied, unless the alpha scales it. When the pixmap
    // holds the previous frame whole (same size, full alpha), only the pixels that differ go to the server, in bands of
    // rows, and only those parts of the window are repainted: an overlay's frames change within its small surface. When
    // the pixmap holds the frame `hint` was drawn over, only the hint's pixels are compared. At alpha 0 every pixel
    // scales to nothing: the pixmap is only cleared, once for all the frames that come while the alpha stays 0, and
    // the first frame at full alpha after them is compared with that cleared pixmap. An alpha between scales every
    // pixel, but a panel's frame is mostly transparent and a transparent pixel scales to zero: while the pixmap is
    // known to be zero outside a box, only that box and the frame's pixels that are not zero are put. Without a
    // compositing manager nothing is translucent (the server shows the scaled colours as they are, darkened, and the
    // shape drops what is less than half covered): there an alpha between shows the frame whole.
    void upload(std::optional<ChangedSince> hint = std::nullopt) {
        if (!lastFrame_ || lastFrame_->isEmpty()) return;
        XRect rect = shared_->toX(frame_);
        if (move_) {
            // The window passes through the sizes between the two frames: the pixmap covers the larger of each, or
            // the server would tile it over a window grown past it.
            const XRect from = shared_->toX(move_->from);
            rect.width = std::max(rect.width, from.width);
            rect.height = std::max(rect.height, from.height);
        }
        shared_->thread->post([keep = shared_.get(), window = window_, rect, frame = lastFrame_, asked = contentAlpha_,
                               pixmap = pixmap_, gc = gc_, size = pixmapSize_, shape = shape_, held = held_,
                               hint = std::move(hint)] {
            Display* d = keep->display.get();
            const double alpha = keep->compositing || asked <= 0.0 ? asked : 1.0;
            const PixmapContents previous = std::exchange(held->value, PixmapContents{});
            const bool sameSize =
                pixmap->value != None && size->value.first == rect.width && size->value.second == rect.height;
            if (alpha <= 0.0 && sameSize && previous.transparent) {
                // Nothing but transparent pixels before and after; the shape still follows a compositing manager
                // that came or went.
                held->value.transparent = true;
                applyShape(d, window, keep->compositing, rect, *frame, nullptr, shape->value);
                return;
            }
            const bool wholeBefore = previous.frame && previous.frame->pixelWidth() == frame->pixelWidth() &&
                                     previous.frame->pixelHeight() == frame->pixelHeight() &&
                                     previous.frame->strideBytes() == frame->strideBytes();
            if (sameSize && alpha >= 1.0 && (wholeBefore || previous.transparent)) {
                const int width = std::min(rect.width, frame->pixelWidth());
                const int height = std::min(rect.height, frame->pixelHeight());
                XRect within{0, 0, width, height};
                if (hint && wholeBefore && hint->base == previous.frame) {
                    within = intersection(within, XRect{hint->changed.x, hint->changed.y, hint->changed.width,
                                                        hint->changed.height})
                                 .value_or(XRect{0, 0, 0, 0});
                }
                // The frame the pixmap holds, sent again (an alpha step, a refresh): a frame never changes once
                // drawn, so nothing differs.
                const std::optional<Change> change =
                    previous.frame == frame ? std::nullopt
                                            : changedBox(wholeBefore ? previous.frame.get() : nullptr, *frame, within);
                if (!change) {
                    // The same pixels; the shape still follows a compositing manager that came or went.
                    held->value.frame = frame;
                    applyShape(d, window, keep->compositing, rect, *frame, frame->data(), shape->value, XRect{0, 0, 0, 0});
                    return;
                }
                if (!keep->putParts(pixmap->value, gc->value, frame->data(), frame->pixelWidth(), frame->pixelHeight(),
                                    frame->strideBytes(), change->parts)) {
                    return; // the pixmap's contents unknown: the next frame goes whole
                }
                held->value.frame = frame;
                applyShape(d, window, keep->compositing, rect, *frame, frame->data(), shape->value, change->coverage);
                for (const XRect& part : change->parts) {
                    XClearArea(d, window, part.x, part.y, static_cast<unsigned>(part.width),
                               static_cast<unsigned>(part.height), False);
                }
                return;
            }
            // A step of a fade, or the frame after its last step, while the pixmap is known to be zero outside a box
            // that lies within this frame: the box and this frame's pixels that are not zero are put.
            const XRect area{0, 0, std::min(rect.width, frame->pixelWidth()),
                             std::min(rect.height, frame->pixelHeight())};
            const bool fading = alpha > 0.0 && alpha < 1.0;
            const bool zeroOutsideWithin =
                previous.zeroOutside &&
                (previous.zeroOutside->width == 0 ||
                 (previous.zeroOutside->x + previous.zeroOutside->width <= area.width &&
                  previous.zeroOutside->y + previous.zeroOutside->height <= area.height));
            if (sameSize && ((fading && (previous.transparent || zeroOutsideWithin || wholeBefore)) ||
                             (alpha >= 1.0 && zeroOutsideWithin))) {
                const std::optional<XRect> drawn = nonZeroBox(*frame, area);
                std::optional<XRect> before;
                if (previous.zeroOutside) {
                    before = previous.zeroOutside->width > 0 ? previous.zeroOutside : std::nullopt;
                } else if (previous.frame == frame) {
                    before = drawn;
                } else if (!previous.transparent) {
                    before = nonZeroBox(*previous.frame, area);
                }
                const std::optional<XRect> box = united(drawn, before);
                held->value = fading ? PixmapContents{nullptr, false, drawn.value_or(XRect{})} : PixmapContents{frame};
                if (!box) {
                    applyShape(d, window, keep->compositing, rect, *frame, nullptr, shape->value);
                    return;
                }
                const std::vector<std::uint32_t> scaled =
                    fading ? scaledPixels(*frame, alpha, *box) : std::vector<std::uint32_t>();
                const std::uint32_t* pixels = fading ? scaled.data() : frame->data();
                if (!keep->putParts(pixmap->value, gc->value, pixels, frame->pixelWidth(), frame->pixelHeight(),
                                    frame->strideBytes(), {*box})) {
                    held->value = {}; // the pixmap's contents unknown: the next frame goes whole
                    return;
                }
                applyShape(d, window, keep->compositing, rect, *frame, pixels, shape->value, *box);
                XClearArea(d, window, box->x, box->y, static_cast<unsigned>(box->width),
                           static_cast<unsigned>(box->height), False);
                return;
            }
            if (!sameSize) {
                if (pixmap->value != None) XFreePixmap(d, pixmap->value);
                if (gc->value) XFreeGC(d, gc->value);
                pixmap->value = XCreatePixmap(d, window, static_cast<unsigned>(rect.width),
                                              static_cast<unsigned>(rect.height), 32);
                gc->value = XCreateGC(d, pixmap->value, 0, nullptr);
                size->value = {rect.width, rect.height};
            }
            XSetForeground(d, gc->value, 0);
            XFillRectangle(d, pixmap->value, gc->value, 0, 0, static_cast<unsigned>(rect.width),
                           static_cast<unsigned>(rect.height));
            // At alpha 0 the cleared pixmap is the frame.
            const std::uint32_t* pixels = alpha > 0.0 ? frame->data() : nullptr;
            std::vector<std::uint32_t> scaled;
            if (pixels && alpha < 1.0) {
                scaled = scaledPixels(*frame, alpha, XRect{0, 0, frame->pixelWidth(), frame->pixelHeight()});
                pixels = scaled.data();
            }
            const bool put =
                !pixels || keep->putParts(pixmap->value, gc->value, pixels, frame->pixelWidth(), frame->pixelHeight(),
                                          frame->strideBytes(),
                                          {XRect{0, 0, std::min(rect.width, frame->pixelWidth()),
                                                 std::min(rect.height, frame->pixelHeight())}});
            if (put) {
                held->value = {alpha >= 1.0 ? frame : nullptr, !pixels};
                // The pixmap was cleared whole: outside the frame's pixels that are not zero it holds zero.
                if (fading) held->value.zeroOutside = nonZeroBox(*frame, area).value_or(XRect{});
            }
            applyShape(d, window, keep->compositing, rect, *frame, pixels, shape->value);
            XSetWindowBackgroundPixmap(d, window, pixmap->value);
            XClearWindow(d, window);
        });
    }

    // The frame's pixels scaled by `alpha` within `box`, which lies within the frame (premultiplied: every channel
    // scales, through one table per frame), laid out as the frame is, zero outside the box.
    static std::vector<std::uint32_t> scaledPixels(const drawing::Image& frame, double alpha, const XRect& box) {
        std::array<std::uint32_t, 256> scale{};
        for (std::uint32_t value = 0; value < 256; ++value) {
            scale[value] = static_cast<std::uint32_t>(std::lround(value * alpha));
        }
        const std::size_t stride = static_cast<std::size_t>(frame.strideBytes()) / 4;
        std::vector<std::uint32_t> scaled(stride * static_cast<std::size_t>(frame.pixelHeight()), 0u);
        for (int y = box.y; y < box.y + box.height; ++y) {
            const std::uint32_t* from = frame.data() + stride * static_cast<std::size_t>(y);
            std::uint32_t* to = scaled.data() + stride * static_cast<std::size_t>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                const std::uint32_t p = from[x];
                to[x] = scale[p & 0xFF] | scale[(p >> 8) & 0xFF] << 8 | scale[(p >> 16) & 0xFF] << 16 |
                        scale[p >> 24] << 24;
            }
        }
        return scaled;
    }

    // The smallest box within `area` (which lies inside the frame) holding all of the frame's pixels there that
    // are not zero; none when all are.
    static std::optional<XRect> nonZeroBox(const drawing::Image& frame, const XRect& area) {
        const std::size_t stride = static_cast<std::size_t>(frame.strideBytes()) / 4;
        int left = area.x + area.width, right = -1, top = -1, bottom = -1;
        for (int y = area.y; y < area.y + area.height; ++y) {
            const std::uint32_t* row = frame.data() + stride * static_cast<std::size_t>(y);
            std::uint32_t any = 0;
            for (int x = area.x; x < area.x + area.width; ++x) any |= row[x];
            if (any == 0) continue;
            int first = area.x;
            while (row[first] == 0) ++first;
            int last = area.x + area.width - 1;
            while (row[last] == 0) --last;
            left = std::min(left, first);
            right = std::max(right, last);
            if (top < 0) top = y;
            bottom = y;
        }
        if (top < 0) return std::nullopt;
        return XRect{left, top, right - left + 1, bottom - top + 1};
    }

    // Where two frames of the same size differ (within `within`, which lies inside both), as bands of rows each
    // with the columns where its rows differ (a frame's changes often lie apart: a line of text above the waveform,
    // the waveform's bars), and the rows where a pixel's shape bit (the top bit of its alpha) differs, as a box of
    // all the bands' columns (empty: none); none when they are alike there. Without `before`, the frame is compared
    // with transparent pixels (all four bytes zero).
    struct Change {
        std::vector<XRect> parts;
        XRect coverage;
    };
    // A row joins the band above it unless that would send more than this many pixels that did not change beyond
    // what a band of its own sends; a band of its own costs two more requests (the put and the repaint).
    static constexpr long kBandOverheadPixels = 256;
    static constexpr std::size_t kMaxBands = 16;
    static std::optional<Change> changedBox(const drawing::Image* before, const drawing::Image& after,
                                            const XRect& within) {
        const std::size_t stride = static_cast<std::size_t>(after.strideBytes()) / 4;
        const int begin = within.x;
        const int end = within.x + within.width;
        const std::vector<std::uint32_t> transparent(before ? 0 : static_cast<std::size_t>(std::max(end, 0)), 0u);
        Change change;
        XRect band; // the band under way, empty before the first row that differs
        int left = end, right = -1, coverageTop = -1, coverageBottom = -1;
        const auto area = [](int width, int height) { return static_cast<long>(width) * height; };
        for (int y = within.y; y < within.y + within.height; ++y) {
            const std::uint32_t* a =
                before ? before->data() + stride * static_cast<std::size_t>(y) : transparent.data();
            const std::uint32_t* b = after.data() + stride * static_cast<std::size_t>(y);
            // One pass over the row tells whether it differs and whether a shape bit does.
            std::uint32_t differing = 0;
            for (int x = begin; x < end; ++x) differing |= a[x] ^ b[x];
            if (differing == 0) continue;
            int first = begin;
            while (a[first] == b[first]) ++first;
            int last = end - 1;
            while (a[last] == b[last]) --last;
            left = std::min(left, first);
            right = std::max(right, last);
            if (differing >> 31) {
                if (coverageTop < 0) coverageTop = y;
                coverageBottom = y;
            }
            if (band.height > 0) {
                const int joinedLeft = std::min(band.x, first);
                const int joinedRight = std::max(band.x + band.width - 1, last);
                const long joined = area(joinedRight - joinedLeft + 1, y - band.y + 1);
                const long apart = area(band.width, band.height) + (last - first + 1);
                if (joined <= apart + kBandOverheadPixels || change.parts.size() + 1 >= kMaxBands) {
                    band = {joinedLeft, band.y, joinedRight - joinedLeft + 1, y - band.y + 1};
                    continue;
                }
                change.parts.push_back(band);
            }
            band = {first, y, last - first + 1, 1};
        }
        if (band.height == 0) return std::nullopt;
        change.parts.push_back(band);
        if (coverageTop >= 0) change.coverage = {left, coverageTop, right - left + 1, coverageBottom - coverageTop + 1};
        return change;
    }

    // The window's bounding shape (X thread): none with a compositor; without one, the pixels at least half
    // covered, so transparent parts show what lies below instead of black. Sent only when it changes, from a bitmap
    // the server keeps (`mask`, as large as the window) into which only the rows that changed are put.
    struct Shape {
        bool applied = false;
        int width = 0;
        int height = 0;
        std::vector<unsigned char> bits;
        Pixmap mask = None;
        GC gc = nullptr;
    };
    static void freeShapeMask(Display* d, Shape& shape) {
        if (shape.gc) XFreeGC(d, shape.gc);
        if (shape.mask != None) XFreePixmap(d, shape.mask);
        shape.gc = nullptr;
        shape.mask = None;
    }
    // `changed`: the frame differs from the one the shape was last applied for only in this box, so the bits
    // outside it are kept; none works out every pixel. No `pixels`: all of them transparent.
    static void applyShape(Display* d, Window window, bool compositing, const XRect& rect, const drawing::Image& frame,
                           const std::uint32_t* pixels, Shape& shape, std::optional<XRect> changed = std::nullopt) {
        if (compositing) {
            if (shape.applied) XShapeCombineMask(d, window, ShapeBounding, 0, 0, None, ShapeSet);
            freeShapeMask(d, shape);
            shape = {};
            return;
        }
        const int bytesPerRow = (rect.width + 7) / 8;
        const int width = std::min(rect.width, frame.pixelWidth());
        const int height = std::min(rect.height, frame.pixelHeight());
        const std::size_t stride = static_cast<std::size_t>(frame.strideBytes()) / 4;
        // The bytes [firstByte, endByte) of row y's bits, into `out`.
        // A pixel is in when its alpha is at least 0x80, the top bit of the pixel; bits LSB first, a byte of eight
        // pixels at a time without branches (this runs over the changed box of every frame).
        const auto rowBits = [&](int y, int firstByte, int endByte, unsigned char* out) {
            const std::uint32_t* row = pixels + stride * y;
            const int endX = std::min(endByte * 8, width);
            for (int byte = firstByte; byte < endByte; ++byte) {
                const int x0 = byte * 8;
                const int count = std::clamp(endX - x0, 0, 8);
                std::uint32_t bits = 0;
                if (count == 8) {
                    for (int k = 0; k < 8; ++k) bits |= (row[x0 + k] >> 31) << k;
                } else {
                    for (int k = 0; k < count; ++k) bits |= (row[x0 + k] >> 31) << k;
                }
                out[byte - firstByte] = static_cast<unsigned char>(bits);
            }
        };
        if (changed && shape.applied && shape.width == rect.width && shape.height == rect.height) {
            // Only the changed box is worked out again, in place; the shape goes to the server only when its bits
            // differ (most frames change pixels inside the shape, not its edge), and only the rows that differ.
            const int firstByte = std::clamp(changed->x / 8, 0, bytesPerRow);
            const int endByte = std::clamp((changed->x + changed->width + 7) / 8, firstByte, bytesPerRow);
            std::vector<unsigned char> part(static_cast<std::size_t>(endByte - firstByte));
            int top = -1;
            int bottom = -1;
            for (int y = std::max(changed->y, 0); y < std::min(changed->y + changed->height, height); ++y) {
                rowBits(y, firstByte, endByte, part.data());
                unsigned char* kept = shape.bits.data() + static_cast<std::size_t>(bytesPerRow) * y + firstByte;
                if (std::equal(part.begin(), part.end(), kept)) continue;
                std::copy(part.begin(), part.end(), kept);
                if (top < 0) top = y;
                bottom = y + 1;
            }
            if (top < 0) return;
            // The kept bits are now the new shape's: if it cannot be sent, the next frame works out every pixel.
            if (!sendShape(d, window, rect, shape, top, bottom)) {
                freeShapeMask(d, shape);
                shape = {};
            }
            return;
        }
        std::vector<unsigned char> bits(static_cast<std::size_t>(bytesPerRow) * rect.height, 0);
        for (int y = 0; pixels && y < height; ++y) {
            rowBits(y, 0, bytesPerRow, bits.data() + static_cast<std::size_t>(bytesPerRow) * y);
        }
        if (shape.applied && shape.width == rect.width && shape.height == rect.height && shape.bits == bits) return;
        if (shape.width != rect.width || shape.height != rect.height) freeShapeMask(d, shape);
        shape.applied = false;
        shape.width = rect.width;
        shape.height = rect.height;
        shape.bits = std::move(bits);
        if (sendShape(d, window, rect, shape, 0, rect.height)) {
            shape.applied = true;
        } else {
            freeShapeMask(d, shape);
            shape = {};
        }
    }

    // Puts rows [top, bottom) of the shape's bits into its mask (made when it has none) and sets the mask as the
    // window's bounding shape.
    static bool sendShape(Display* d, Window window, const XRect& rect, Shape& shape, int top, int bottom) {
        if (shape.mask == None) {
            shape.mask = XCreatePixmap(d, window, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), 1);
            if (shape.mask == None) return false;
            shape.gc = XCreateGC(d, shape.mask, 0, nullptr);
            if (!shape.gc) return false;
            top = 0;
            bottom = rect.height;
        }
        // As XCreateBitmapFromData lays out its bits: rows of whole bytes, the first pixel in a byte's lowest bit.
        XImage image{};
        image.width = rect.width;
        image.height = rect.height;
        image.depth = 1;
        image.bits_per_pixel = 1;
        image.xoffset = 0;
        image.format = XYPixmap;
        image.data = reinterpret_cast<char*>(shape.bits.data());
        image.byte_order = LSBFirst;
        image.bitmap_unit = 8;
        image.bitmap_bit_order = LSBFirst;
        image.bitmap_pad = 8;
        image.bytes_per_line = (rect.width + 7) / 8;
        XPutImage(d, shape.mask, shape.gc, &image, 0, top, 0, top, static_cast<unsigned>(rect.width),
                  static_cast<unsigned>(bottom - top));
        XShapeCombineMask(d, window, ShapeBounding, 0, 0, shape.mask, ShapeSet);
        return true;
    }

    // Work posted to the thread holds the shared state by plain pointer: the thread belongs to it, so the work runs
    // while it lives or is dropped with it (and never ends it on its own thread).
    std::shared_ptr<X11Display::Shared> shared_;
    Window window_;
    ScreenRect frame_;
    std::atomic<PanelLevel> level_ = PanelLevel::normal; // also read by the screen capture's thread
    bool onScreen_ = false;
    bool ignoresMouse_ = false;
    double contentAlpha_ = 1;
    std::uint64_t frontStamp_ = 0;
    std::shared_ptr<const drawing::Image> lastFrame_;
    std::optional<Move> move_; // main queue only
    // The thread's own, shared with the posted work.
    std::shared_ptr<Held<Pixmap>> pixmap_ = std::make_shared<Held<Pixmap>>();
    std::shared_ptr<Held<GC>> gc_ = std::make_shared<Held<GC>>();
    std::shared_ptr<Held<std::pair<int, int>>> pixmapSize_ = std::make_shared<Held<std::pair<int, int>>>();
    std::shared_ptr<Held<Shape>> shape_ = std::make_shared<Held<Shape>>();
    // What the pixmap holds (X thread): a frame whole, only transparent pixels (a frame at alpha 0), or neither (a
    // frame scaled by an alpha between, or nothing known); in the last case perhaps a box outside which all its pixels
    // are zero.
    struct PixmapContents {
        std::shared_ptr<const drawing::Image> frame;
        bool transparent = false;
        // Outside this box every pixel is zero (a frame scaled by an alpha between was put only within it); none
        // when that is not known.
        std::optional<XRect> zeroOutside;
    };
    std::shared_ptr<Held<PixmapContents>> held_ = std::make_shared<Held<PixmapContents>>();
};

void X11Display::Shared::reshapePanels() {
    std::vector<std::shared_ptr<X11Panel>> all;
    {
        std::lock_guard lock(X11Panel::registryMutex());
        for (const auto& [window, weak] : panels) {
            if (auto panel = weak.lock()) all.push_back(panel);
        }
    }
    for (const auto& panel : all) panel->refresh();
}

void X11Display::Shared::restack() {
    std::vector<std::shared_ptr<X11Panel>> shown;
    {
        std::lock_guard lock(X11Panel::registryMutex());
        for (const auto& [window, weak] : panels) {
            if (auto panel = weak.lock(); panel && panel->isOnScreen()) shown.push_back(panel);
        }
    }
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        if (a->level() != b->level()) return a->level() < b->level();
        return a->frontStamp() < b->frontStamp();
    });
    std::vector<Window> order;
    for (const auto& panel : shown) order.push_back(panel->window());
    // Raised back to front: the last one ends on top.
    thread->post([display = display.get(), order] {
        for (const Window window : order) XRaiseWindow(display, window);
    });
}

void X11Display::Shared::onEvent(XEvent& event) {
    Display* d = display.get();
    if (event.type == randrEventBase + RRScreenChangeNotify || event.type == randrEventBase + RRNotify) {
        if (event.type == randrEventBase + RRScreenChangeNotify) XRRUpdateConfiguration(&event);
        refreshScreens();
        return;
    }
    if (event.type == PropertyNotify) {
        const XPropertyEvent& property = event.xproperty;
        if (property.window == root && (property.atom == workAreaAtom || property.atom == currentDesktopAtom)) {
            refreshScreens();
        }
        return;
    }
    if (event.type == xfixesEventBase + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (notify.selection != compositorSelection) return;
        const bool owned = notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != None;
        if (owned == compositing) return;
        compositing = owned;
        queue.post([this, token = std::weak_ptr<int>(alive)] {
            if (token.lock()) reshapePanels();
        });
        return;
    }
    if (event.type == GenericEvent && event.xcookie.extension == xinputOpcode && XGetEventData(d, &event.xcookie)) {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        const int type = event.xcookie.evtype;
        const int button = raw->detail;
        XFreeEventData(d, &event.xcookie);
        if (type == XI_RawMotion) {
            onRawMotion();
            return;
        }
        if (type == XI_RawKeyPress) {
            pointerReadDue = true;
            return;
        }
        if (type != XI_RawButtonPress || (button >= 4 && button <= 7)) return; // wheel steps are no presses
        const ScreenPoint location = readPointer();
        queue.post([this, location, token = std::weak_ptr<int>(alive)] {
            if (token.lock()) deliverRawPress(location);
        });
        return;
    }
    if (event.type != ButtonPress && event.type != ButtonRelease && event.type != MotionNotify) return;
    PanelMouseEvent mouse;
    Window window = None;
    if (event.type == MotionNotify) {
        mouse.kind = PanelMouseEvent::Kind::dragged;
        mouse.location = fromX(event.xmotion.x_root, event.xmotion.y_root);
        window = event.xmotion.window;
    } else {
        if (event.xbutton.button >= 4 && event.xbutton.button <= 7) return;
        mouse.kind = event.type == ButtonPress ? PanelMouseEvent::Kind::down : PanelMouseEvent::Kind::up;
        mouse.location = fromX(event.xbutton.x_root, event.xbutton.y_root);
        window = event.xbutton.window;
    }
    queue.post([this, window, mouse, token = std::weak_ptr<int>(alive)] {
        if (!token.lock()) return;
        std::shared_ptr<X11Panel> panel;
        {
            std::lock_guard lock(X11Panel::registryMutex());
            const auto found = panels.find(window);
            if (found != panels.end()) panel = found->second.lock();
        }
        if (panel && !panel->ignoresMouseEvents()) panel->deliverMouseEvent(mouse);
    });
}

void X11Display::Shared::deliverRawPress(ScreenPoint location) {
    // A press over one of our panels that takes the mouse went to this application; any other went elsewhere.
    MouseMonitorScope scope = MouseMonitorScope::global;
    {
        std::lock_guard lock(X11Panel::registryMutex());
        for (const auto& [window, weak] : panels) {
            const auto panel = weak.lock();
            if (panel && panel->isOnScreen() && !panel->ignoresMouseEvents() && panel->frame().contains(location)) {
                scope = MouseMonitorScope::local;
            }
        }
    }
    std::vector<MouseDownHandler> handlers;
    for (const auto& [token, monitor] : monitors) {
        if (monitor.scope == scope) handlers.push_back(monitor.handler);
    }
    for (const auto& handler : handlers) handler(location);
}

std::unique_ptr<X11Display> X11Display::connect(MainQueue& mainQueue, std::string* reason, const char* displayName) {
    auto fail = [&](const char* why) -> std::unique_ptr<X11Display> {
        if (reason) *reason = why;
        return nullptr;
    };
    DisplayConnection connection = openDisplay(displayName);
    if (!connection) return fail("no X server answers");
    Display* d = connection.get();
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(d, &eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor) ||
        major * 100 + minor < 105) {
        return fail("the X server lacks RandR 1.5");
    }
    const int randrEventBase = eventBase;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase) || !XFixesQueryVersion(d, &major, &minor) || major < 2) {
        return fail("the X server lacks XFIXES 2");
    }
    const int xfixesEventBase = eventBase;
    if (!XShapeQueryExtension(d, &eventBase, &errorBase)) return fail("the X server lacks the SHAPE extension");
    const std::optional<int> xinputOpcode = xinput22Opcode(d);
    if (!xinputOpcode) return fail("the X server lacks XInput 2.2");
    XVisualInfo info{};
    if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info)) return fail("the X server has no 32-bit visual");

    auto shared = std::make_shared<Shared>(mainQueue, std::move(connection));
    shared->root = DefaultRootWindow(d);
    shared->visual = info.visual;
    shared->colormap = XCreateColormap(d, shared->root, info.visual, AllocNone);
    shared->xinputOpcode = *xinputOpcode;
    shared->xfixesEventBase = xfixesEventBase;
    shared->randrEventBase = randrEventBase;
    shared->workAreaAtom = XInternAtom(d, "_NET_WORKAREA", False);
    shared->currentDesktopAtom = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    shared->compositorSelection = XInternAtom(d, selection.c_str(), False);
    XFixesSelectSelectionInput(d, shared->root, shared->compositorSelection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    shared->compositing = XGetSelectionOwner(d, shared->compositorSelection) != None;
    shared->sharedMemory = sharedMemoryOffered(d);
    if (!shared->sharedMemory) {
        console()->writeErrorLine("Kestrova: the X server offers no shared memory (MIT-SHM); the overlay's frames go "
                                  "over the connection");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, shared->root, &mask, 1);
    // Monitors and the work area are watched before they are first read, so no change falls between the two.
    XRRSelectInput(d, shared->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(d, shared->root, PropertyChangeMask);
    XFlush(d);
    Shared* raw = shared.get();
    shared->thread = std::make_unique<XEventThread>(
        d,
        [raw](XEvent& event) {
            raw->onEvent(event);
            raw->readPointerAfterBurst();
        },
        [raw] { return raw->onIdle(); });
    // Reads the monitors, which also fixes where global points have their origin, then the pointer.
    (void)shared->thread->call<bool>(
        [raw] {
            raw->refreshScreens();
            raw->readPointer();
            // The main queue wakes the thread at every frame it draws. As a batch thread it does not take the core
            // of the thread that woke it: it runs on another core, or once the main queue waits, instead of the
            // main queue being switched out and back in every frame; it still starts within a fraction of a
            // millisecond.
            sched_param unused{};
            pthread_setschedparam(pthread_self(), SCHED_BATCH, &unused);
            return true;
        },
        kCallSeconds);
    return std::unique_ptr<X11Display>(new X11Display(std::move(shared)));
}

X11Display::X11Display(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

X11Display::~X11Display() {
    shared_->monitors.clear();
    shared_->alive.reset();
}

std::vector<ScreenInfo> X11Display::screens() const {
    std::lock_guard lock(shared_->screensMutex);
    return shared_->screens;
}

ScreenPoint X11Display::mouseLocation() const {
    bool startWatching = false;
    ScreenPoint location;
    {
        std::lock_guard lock(shared_->pointerMutex);
        shared_->pointerAskedAt = std::chrono::steady_clock::now();
        startWatching = !shared_->pointerWatched;
        shared_->pointerWatched = true;
        location = shared_->pointer;
    }
    if (startWatching) shared_->thread->post([raw = shared_.get()] { raw->watchPointer(); });
    return location;
}

std::shared_ptr<DisplayPanel> X11Display::makePanel(const ScreenRect& contentRect) {
    const XRect rect = shared_->toX(contentRect);
    Shared* raw = shared_.get();
    const auto window = shared_->thread->call<Window>(
        [raw, rect] {
            Display* d = raw->display.get();
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True; // no window manager decorates, moves or focuses it
            attributes.colormap = raw->colormap;
            attributes.border_pixel = 0;
            attributes.background_pixel = 0;
            attributes.event_mask = ButtonPressMask | ButtonReleaseMask | ButtonMotionMask;
            const Window created = XCreateWindow(
                d, raw->root, rect.x, rect.y, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), 0,
                32, InputOutput, raw->visual,
                CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
            // Never the input focus: no window manager gives it, and the hints say it wants none.
            XWMHints hints{};
            hints.flags = InputHint;
            hints.input = False;
            XSetWMHints(d, created, &hints);
            XClassHint classHint{const_cast<char*>("kestrova"), const_cast<char*>("Kestrova")};
            XSetClassHint(d, created, &classHint);
            XStoreName(d, created, "Kestrova");
            const Atom type = atom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
            XChangeProperty(d, created, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&type), 1);
            const long pid = ::getpid();
            XChangeProperty(d, created, atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            // Nothing drawn yet: without a compositing manager that is nothing shown either.
            if (!raw->compositing) XShapeCombineRectangles(d, created, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
            // Sent before the caller has the window: the thread's own flush comes only after the call has answered.
            XFlush(d);
            return created;
        },
        kCallSeconds);
    if (!window || *window == None) return nullptr;
    auto panel = std::make_shared<X11Panel>(shared_, *window, contentRect);
    std::lock_guard lock(X11Panel::registryMutex());
    shared_->panels[*window] = panel;
    return panel;
}

DisplayPlatform::MonitorToken X11Display::addMouseDownMonitor(MouseMonitorScope scope, MouseDownHandler handler) {
    const MonitorToken token = shared_->nextToken++;
    shared_->monitors[token] = Shared::Monitor{scope, std::move(handler)};
    return token;
}

void X11Display::removeMouseDownMonitor(MonitorToken token) { shared_->monitors.erase(token); }

std::optional<PanelLevel> X11Display::panelLevel(std::uint32_t windowNumber) const {
    std::lock_guard lock(X11Panel::registryMutex());
    const auto found = shared_->panels.find(static_cast<Window>(windowNumber));
    if (found == shared_->panels.end()) return std::nullopt;
    const auto panel = found->second.lock();
    if (!panel) return std::nullopt;
    return panel->level();
}

std::vector<X11Display::HiddenPanel> X11Display::hidePanelsForCapture(const std::vector<std::uint32_t>& windowNumbers,
                                                                      double seconds) {
    std::vector<Window> ours;
    {
        std::lock_guard lock(X11Panel::registryMutex());
        for (const std::uint32_t number : windowNumbers) {
            if (shared_->panels.count(static_cast<Window>(number))) ours.push_back(static_cast<Window>(number));
        }
    }
    if (ours.empty()) return {};
    // A call that ran out of time must not take anything off afterwards: nobody would put it back.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    Shared* raw = shared_.get();
    auto hidden = shared_->thread->call<std::vector<HiddenPanel>>(
        [raw, ours, abandoned] {
            std::vector<HiddenPanel> taken;
            if (abandoned->load()) return taken;
            Display* d = raw->display.get();
            XErrorTrap trap(d);
            for (const Window window : ours) {
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable) continue;
                XUnmapWindow(d, window);
                taken.push_back({static_cast<std::uint32_t>(window), raw->visibilityGeneration[window]});
            }
            (void)trap.sync();
            return taken;
        },
        seconds);
    if (!hidden) abandoned->store(true);
    return hidden.value_or(std::vector<HiddenPanel>{});
}

void X11Display::restorePanelsAfterCapture(const std::vector<HiddenPanel>& hidden) {
    if (hidden.empty()) return;
    shared_->thread->post([keep = shared_.get(), hidden] {
        Display* d = keep->display.get();
        for (const HiddenPanel& panel : hidden) {
            const auto window = static_cast<Window>(panel.windowNumber);
            const auto found = keep->visibilityGeneration.find(window);
            // Mapped again at its old place in the stacking order, with its background pixmap: it repaints at once.
            if (found != keep->visibilityGeneration.end() && found->second == panel.generation) XMapWindow(d, window);
        }
    });
}

bool X11Display::prefersReducedMotion() const {
    if (!shared_->settingsLookedUp) {
        shared_->settingsLookedUp = true;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
        if (schema) {
            if (g_settings_schema_has_key(schema, "enable-animations")) {
                shared_->interfaceSettings = g_settings_new_full(schema, nullptr, nullptr);
            }
            g_settings_schema_unref(schema);
        }
        if (shared_->interfaceSettings) {
            // Delivered on the main queue's GLib context (the thread-default one when the settings were made);
            // the handler goes with the settings object, which the shared state owns.
            g_signal_connect(shared_->interfaceSettings, "changed::enable-animations",
                             G_CALLBACK(+[](GSettings* settings, const gchar*, gpointer data) {
                                 static_cast<Shared*>(data)->animationsEnabled =
                                     g_settings_get_boolean(settings, "enable-animations");
                             }),
                             shared_.get());
            shared_->animationsEnabled = g_settings_get_boolean(shared_->interfaceSettings, "enable-animations");
        }
    }
    return shared_->interfaceSettings && !shared_->animationsEnabled;
}

} // namespace kestrova
