// A clipboard owner of our own that misbehaves on purpose, as slow and hostile owners on a real desktop do: it owns
// CLIPBOARD on a connection and thread of its own and answers other clients' requests as its script says (a type
// converted late, every type trickled through INCR one byte at a time, a TARGETS list padded with atoms the server
// never made). Create it after any X11Clipboard, which turns on Xlib's thread support.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::desktoptesting {

// Once the constructor has started the thread, the connection, the transfers and the pending
// answers are used by that thread alone until it is joined. Other threads read only atomics
// through owns() and requests(). The thread holds a pointer to this object, so it cannot be
// copied.
class ScriptedClipboardOwner {
public:
    // The settings combine: a slow type with trickle set waits out its delay first and then goes
    // out byte by byte.
    struct Script {
        // Target name and data, in the order TARGETS lists them.
        std::vector<std::pair<std::string, std::string>> types;
        // This target's conversion is answered only after the delay.
        std::optional<std::pair<std::string, double>> slowType;
        // Every type goes out through INCR, one byte per step, each step `trickleSeconds` after the reader's.
        bool trickle = false;
        // The closing empty step waits too: three bytes take four steps, about 2 s at 0.5 s each,
        // plus the time the reader needs.
        double trickleSeconds = 0.5;
        // Atom values the server never made, listed in TARGETS after the real types.
        std::size_t unknownTargets = 0;
    };

    // Without a display the constructor returns early: owns() stays false and no thread is
    // started.
    explicit ScriptedClipboardOwner(Script script) : script_(std::move(script)) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        incr_ = XInternAtom(display_, "INCR", False);
        for (const auto& [name, data] : script_.types) atoms_[XInternAtom(display_, name.c_str(), False)] = name;
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        // XSetSelectionOwner reports no failure of its own, so the owner is read back from the
        // server.
        owns_ = XGetSelectionOwner(display_, clipboard_) == window_;
        // Started last, when every field that run() reads has been set.
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedClipboardOwner() {
        // The flag is seen on the next round of run(). The join must come before the close,
        // because the thread uses the connection up to its end.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }

    ScriptedClipboardOwner(const ScriptedClipboardOwner&) = delete;
    ScriptedClipboardOwner& operator=(const ScriptedClipboardOwner&) = delete;

    bool owns() const { return owns_; }
    // Conversions asked of it so far, TARGETS included.
    int requests() const { return requests_.load(); }

private:
    using Clock = std::chrono::steady_clock;
    // One INCR transfer to one reader. nextStep is empty while the reader has yet to delete the
    // property, and holds the due time of the next byte once it has.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        std::size_t offset = 0;
        std::optional<Clock::time_point> nextStep;
    };
    struct Pending {
        Clock::time_point due;
        std::function<void()> action;
    };

    // Each round handles the queued events, runs the delayed answers that are due, sends the
    // transfer steps that are due, then sleeps briefly. All waiting is kept as due times, so one
    // slow type does not hold up other requests.
    void run() {
        while (!stop_) {
            // Xlib may already have read events into its own queue, where poll on the socket would
            // not notice them, so the queue is emptied first.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            const auto now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                // Moved out first, because erase destroys the entry that holds the action.
                auto action = std::move(it->action);
                it = pending_.erase(it);
                action();
            }
            for (auto it = transfers_.begin(); it != transfers_.end();) {
                if (!it->nextStep || *it->nextStep > now) {
                    ++it;
                    continue;
                }
                // One byte until the data is used up, then an empty property, which ends an INCR
                // transfer. "ab" goes out as "a", "b" and an empty step, after which the transfer
                // is erased.
                const std::size_t length = it->offset < it->data.size() ? 1 : 0;
                XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                                static_cast<int>(length));
                it->offset += length;
                it->nextStep.reset();
                it = length == 0 ? transfers_.erase(it) : std::next(it);
            }
            // Replies would otherwise sit in Xlib's output buffer during the sleep. The 10 ms
            // limit bounds how late a due step or stop_ is noticed.
            XFlush(display_);
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, 10);
        }
    }

    // A property of None tells the requestor that the conversion was refused. The other fields
    // echo the request, so the requestor can match the reply to it.
    void notify(const XSelectionRequestEvent& request, Atom property) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = property;
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    void answer(const XSelectionRequestEvent& request) {
        ++requests_;
        // A request may name no property; by convention the target atom then serves as the
        // property.
        const Atom property = request.property != None ? request.property : request.target;
        if (request.target == targets_) {
            // Xlib takes 32-bit property data as an array of longs, which is how Atom values are
            // stored, so the vector can be passed as it is.
            std::vector<Atom> list{targets_};
            for (const auto& [atom, name] : atoms_) list.push_back(atom);
            for (std::size_t index = 0; index < script_.unknownTargets; ++index) list.push_back(Atom(0x1F000000 + index));
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            notify(request, property);
            return;
        }
        auto found = atoms_.find(request.target);
        if (found == atoms_.end()) {
            notify(request, None);
            return;
        }
        std::string data;
        for (const auto& [name, value] : script_.types) {
            if (name == found->second) data = value;
        }
        // Captures copies, since for a slow type it runs from run() long after answer() has
        // returned.
        auto send = [this, request, property, data] {
            if (script_.trickle) {
                long size = static_cast<long>(data.size());
                // Property events are selected before INCR is announced; the other way round, a
                // quick reader's deletion could be missed and the transfer would stall.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                // Added without a due time: the first byte waits until the reader deletes the INCR
                // property.
                transfers_.push_back(Transfer{request.requestor, property, request.target, data});
            } else {
                XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
            }
            notify(request, property);
        };
        if (script_.slowType && script_.slowType->first == found->second) {
            pending_.push_back(Pending{Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(script_.slowType->second)),
                                       send});
            return;
        }
        send();
    }

    void handle(XEvent& event) {
        if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        } else if (event.type == SelectionClear) {
            // Another client has taken the clipboard. The thread keeps running, so transfers
            // already begun can finish.
            owns_ = false;
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            // The reader's deletion asks for the next piece. Window and property are both
            // compared, so transfers running side by side advance separately.
            for (Transfer& transfer : transfers_) {
                if (transfer.requestor != event.xproperty.window || transfer.property != event.xproperty.atom) continue;
                transfer.nextStep = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(script_.trickleSeconds));
            }
        }
    }

    Script script_;
    Display* display_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None, targets_ = None, incr_ = None;
    std::map<Atom, std::string> atoms_;
    std::vector<Transfer> transfers_;
    std::vector<Pending> pending_;
    std::atomic<bool> owns_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace kestrova::desktoptesting
