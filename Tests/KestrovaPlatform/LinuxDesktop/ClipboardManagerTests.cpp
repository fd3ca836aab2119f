/*
 * Checks when the clipboard hands its contents to a clipboard manager: the user's own items are
 * handed over, dictated text is not. A small manager runs on its own X connection and thread,
 * takes the CLIPBOARD_MANAGER selection and answers SAVE_TARGETS by fetching the text from the
 * clipboard's owner. The test first tries without a manager, then starts one and compares what it
 * was asked for and what it saved.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"

namespace kestrova {
namespace {

// A clipboard manager of the freedesktop convention, as small as it gets: it holds CLIPBOARD_MANAGER and, asked
// to SAVE_TARGETS, fetches the clipboard's text from its owner and answers the request.
class FakeClipboardManager {
public:
    FakeClipboardManager() {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD_MANAGER", False), window_, CurrentTime);
        // Waits until the server has processed the ownership request, so the manager can be found
        // as soon as the constructor returns.
        XSync(display_, False);
        // Started last: from here until the join in the destructor only this thread uses display_,
        // so the connection needs no lock.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeClipboardManager() {
        // The flag ends both the wait in next() and the loop in run(). The connection is closed
        // after the join, as the thread uses it until then.
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }
    std::string saved() {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    int requests() const { return requests_; }

private:
    // Waits for one event of `type` on our window, at most about two seconds.
    bool next(int type, XEvent& event) {
        // 400 tries with 5 ms of sleep make the two seconds; stop_ cuts the wait short. Events of
        // other types met on the way are dropped.
        for (int tries = 0; tries < 400 && !stop_; ++tries) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (event.type == type) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void run() {
        const Atom saveTargets = XInternAtom(display_, "SAVE_TARGETS", False);
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom property = XInternAtom(display_, "MANAGER_DATA", False);
        while (!stop_) {
            XEvent event;
            // False means a timeout or a stop, and going round again checks stop_ in either case.
            if (!next(SelectionRequest, event)) continue;
            XSelectionRequestEvent request = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            // None tells the requestor that the request was refused; it stays so for other targets
            // and when the text could not be fetched.
            reply.property = None;
            if (request.target == saveTargets) {
                ++requests_;
                // The answer comes as a SelectionNotify to window_, with the text placed in its
                // MANAGER_DATA property.
                XConvertSelection(display_, clipboard, utf8, property, window_, CurrentTime);
                XEvent notify;
                if (next(SelectionNotify, notify) && notify.xselection.property != None) {
                    Atom type;
                    int format;
                    unsigned long count, remaining;
                    unsigned char* data = nullptr;
                    // The length is in units of four bytes, so this reads up to 4 MiB, and True
                    // deletes the property once it has been read completely.
                    XGetWindowProperty(display_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                       &count, &remaining, &data);
                    if (data) {
                        std::lock_guard lock(mutex_);
                        saved_.assign(reinterpret_cast<char*>(data), count);
                        XFree(data);
                    }
                    // Set after the text is stored, so a requestor that sees success finds saved()
                    // already filled.
                    reply.property = request.property;
                }
            }
            XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(display_);
        }
    }

    Display* display_ = nullptr;
    Window window_ = None;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Counted on the manager's thread and read on the test's, hence atomic; saved_ is guarded by
    // mutex_ for the same reason.
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::string saved_;
};

TEST(ClipboardManagerTest, TheUsersRestoredItemsAreHandedToTheManagerButAPasteIsNot) {
    KESTROVA_REQUIRE_DESKTOP();
    auto clipboard = X11Clipboard::connect();
    ASSERT_TRUE(clipboard);
    // Without a manager there is nobody to hand anything to.
    clipboard->clearContents();
    PasteboardItem users;
    users.representations = {{std::string(pasteboardTypeString), "the user's own text"}};
    ASSERT_TRUE(clipboard->writeObjects({users}));
    EXPECT_FALSE(clipboard->handOverToClipboardManager(0.5));

    FakeClipboardManager manager;
    // Dictated text on the clipboard (a paste in progress) is never handed over.
    clipboard->clearContents();
    ASSERT_TRUE(clipboard->setString("dictated secret"));
    EXPECT_FALSE(clipboard->handOverToClipboardManager());
    // The manager was not even asked, so the refusal came from the clipboard itself.
    EXPECT_EQ(manager.requests(), 0);
    // The user's own items, put back, are.
    clipboard->clearContents();
    ASSERT_TRUE(clipboard->writeObjects({users}));
    EXPECT_TRUE(clipboard->handOverToClipboardManager());
    EXPECT_EQ(manager.saved(), "the user's own text");
}

} // namespace
} // namespace kestrova
