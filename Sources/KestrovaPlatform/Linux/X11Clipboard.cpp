/*
 * Owns and reads the X11 CLIPBOARD selection over one display connection served by one event
 * thread. The public methods hand closures to that thread, so the plain state needs no lock. A
 * writer first takes ownership and then adds contents; these are turned into a table of targets
 * from which other clients' requests are answered, large data in INCR steps. Reading another owner
 * uses a window made for that read, asks for a conversion and waits while events, including
 * requests to us, are still handled. A change of owner during such a read starts it again until
 * its deadline.
 */
#include "KestrovaPlatform/Linux/X11Clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Linux/Internal/XEventThread.h"

namespace kestrova {

using namespace linuxdesktop;

namespace {

// Offered with the text "secret" beside contents written by setString; clipboard history tools
// that know this hint leave such contents out.
constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";
// While a read waits on the owner, how often it looks whether its caller has given up.
constexpr double cancellationCheckSeconds = 0.1;

// Seconds on the steady clock, so a change of the wall clock cannot stretch a deadline, and one
// computed on a caller's thread holds on the clipboard thread too.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gives the Latin-1 form for the STRING target, or none as soon as one character does not fit.
// U+0080 to U+00FF are the code points UTF-8 writes with the lead bytes C2 and C3, so another lead
// byte, or one cut off at the end of the text, ends the conversion.
std::optional<std::string> latin1FromUTF8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            out.push_back(char(byte));
        } else if ((byte == 0xC2 || byte == 0xC3) && index + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[index + 1]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            // The lead byte's low two bits become the top two bits: C3 A9 gives 0xC0 | 0x29 =
            // 0xE9, which is é.
            out.push_back(char(((byte & 0x03) << 6) | (next & 0x3F)));
            ++index;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The inverse of latin1FromUTF8. It cannot fail, since each Latin-1 byte is a code point of its
// own.
std::string utf8FromLatin1(const std::string& text) {
    std::string out;
    for (unsigned char byte : text) {
        if (byte < 0x80) {
            out.push_back(char(byte));
        } else {
            // 0xE9 becomes 0xC0 | 3 = C3, followed by 0x80 | 0x29 = A9.
            out.push_back(char(0xC0 | (byte >> 6)));
            out.push_back(char(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

} // namespace

// Everything the clipboard thread works with. connect() fills it before that thread exists;
// afterwards the non-atomic state is used in work run on the thread, until the destructor has
// destroyed the thread.
struct X11Clipboard::State {
    using Data = std::shared_ptr<const std::string>;
    // One INCR transfer in progress. Requestor and property together identify it: when the
    // requestor deletes that property, it asks for the next chunk.
    struct Outgoing {
        Window requestor = None;
        Atom property = None;
        Atom type = None;
        // Shared with the offer and with every other transfer of the same data: a requestor that never takes its
        // steps holds no copy of its own.
        Data data;
        // Bytes already written. It equals the data's size after the last chunk, which makes the
        // next step zero bytes long and so ends the transfer.
        std::size_t offset = 0;
        // In now() seconds; decides which transfers count as abandoned and which of a requestor's
        // own is dropped first.
        double lastActivity = 0;
    };
    struct Received {
        // None means the property did not exist, which differs from an existing property without
        // data.
        Atom type = None;
        std::string data;
    };
    // One read of another owner: its own requestor window (an owner still sending to an earlier, abandoned read
    // writes to a window that is gone, never into this one), its caller's deadline and cancellation, and the owner
    // it began with.
    struct Read {
        Window window = None;
        double deadline = 0;
        PasteboardReadCancellation cancellation;
        // The value of changeCount when the read began. Both a foreign owner and our own
        // takeOwnership move the count, so either one ends the read.
        std::int64_t ownerCount = 0;
        // Set once the read gave up: the deadline passed, the caller cancelled or the owner changed.
        bool stopped = false;

        bool ownerChanged(const State& state) const { return state.changeCount.load() != ownerCount; }
        bool cancelled() const { return cancellation && cancellation->load(); }
    };

    // Declared before `thread`: members are destroyed in reverse order, so the thread goes before
    // the connection it uses.
    DisplayConnection display;
    Window window = None;
    // The server assigns extension event numbers at run time, so onEvent adds this base to the
    // XFixes constant.
    int fixesEventBase = 0;
    std::unique_ptr<XEventThread> thread;

    Atom clipboard = None, targets = None, timestamp = None, multiple = None, incr = None, utf8String = None,
         textPlainUTF8 = None, atomPair = None, saveTargets = None, clipboardManager = None, receiveProperty = None,
         timeProperty = None, hint = None;

    // Atomic because callers read it directly when the clipboard thread does not answer in time.
    std::atomic<std::int64_t> changeCount{1};
    // Data answers given since ownership was last taken. The password hint, TARGETS and TIMESTAMP
    // are not counted.
    std::atomic<std::int64_t> served{0};

    // The clipboard thread's own.
    bool owned = false;
    // Server time at which we took the clipboard; requests stamped earlier are refused, as they
    // were meant for a previous owner.
    Time ownTime = CurrentTime;
    // The contents as written. Our own reads answer from here, and `offered` is derived from it by
    // rebuildOffer.
    std::vector<PasteboardItem> items;
    // True after setString and false after writeObjects or a new ownership. While true the hint is
    // offered and handOver refuses.
    bool forPaste = false;
    // One entry for each target. It must be rebuilt after a change to `items` or `forPaste`, or
    // requestors keep getting the earlier contents.
    std::vector<std::pair<Atom, Data>> offered;
    std::vector<Outgoing> outgoing;
    // The most bytes put into one property write; longer data goes out as an INCR transfer.
    std::size_t chunkSize = 0;
    // A single slot for the latest SelectionNotify. It is emptied before each conversion request
    // so that an earlier answer is not taken for the new one.
    std::optional<XSelectionEvent> lastNotify;
    // None while no read runs; tells onEvent which window's property changes belong to the read.
    Window readWindow = None;
    // New values seen on the receive property since the last reset; convert waits for it to rise
    // before it takes a chunk.
    int receiveNewValues = 0;
    std::optional<Time> lastTime;

    // MARK: Ownership and what we offer

    Time serverTime() {
        Display* d = display.get();
        lastTime.reset();
        // Appending zero bytes leaves the property's contents alone but still makes the server
        // send a PropertyNotify, which carries the server's time. onEvent stores it in lastTime.
        // Without an answer in time the result is CurrentTime.
        XChangeProperty(d, window, timeProperty, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        thread->waitUntil([&] { return lastTime.has_value(); }, ownerAnswerSeconds);
        return lastTime.value_or(CurrentTime);
    }

    // Builds the whole table anew. Transfers already running keep their own reference to the old
    // data, so clearing the table does not disturb them.
    void rebuildOffer() {
        offered.clear();
        // The first data for a target wins: when two items both hold text, requestors get the
        // first item's, and the second stays visible only in `items`.
        auto add = [&](Atom target, const Data& data) {
            for (const auto& entry : offered) {
                if (entry.first == target) return;
            }
            offered.emplace_back(target, data);
        };
        Display* d = display.get();
        for (const PasteboardItem& item : items) {
            for (const auto& [type, data] : item.representations) {
                if (!data) continue;
                if (type == pasteboardTypeString) {
                    auto text = std::make_shared<const std::string>(*data);
                    add(utf8String, text);
                    add(textPlainUTF8, text);
                    // STRING is Latin-1 by convention, so text with a character outside it, such
                    // as €, is offered under the two UTF-8 targets only.
                    if (auto latin1 = latin1FromUTF8(*data)) add(XA_STRING, std::make_shared<const std::string>(*latin1));
                } else {
                    add(atom(d, type.c_str()), std::make_shared<const std::string>(*data));
                }
            }
        }
        if (forPaste) add(hint, std::make_shared<const std::string>("secret"));
    }

    // Becomes the owner with empty contents; writeObjects and setString fill them afterwards.
    // Returns the new change count, or the unchanged one when the server did not make us the
    // owner.
    std::int64_t takeOwnership() {
        Display* d = display.get();
        const Time time = serverTime();
        XSetSelectionOwner(d, clipboard, window, time);
        // XSetSelectionOwner reports no refusal, and the server ignores a request whose time is
        // older than the last change, so the owner has to be asked for.
        if (XGetSelectionOwner(d, clipboard) != window) return changeCount.load();
        owned = true;
        ownTime = time;
        items.clear();
        forPaste = false;
        served = 0;
        rebuildOffer();
        // Counted here because onEvent skips the XFixes notice that carries our window and this
        // same time.
        return ++changeCount;
    }

    // MARK: Serving requests

    // Puts `target`'s data on the requestor's property; false when we cannot.
    bool serve(Window requestor, Atom target, Atom property, bool allowIncremental) {
        Display* d = display.get();
        if (target == targets) {
            // These three are answered by serve itself and are not in `offered`, so they are put
            // in front by hand.
            std::vector<Atom> list{targets, timestamp, multiple};
            for (const auto& entry : offered) list.push_back(entry.first);
            // Xlib expects format 32 data as an array of longs, which is what Atom is, so the list
            // can be passed as it stands.
            XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (target == timestamp) {
            long time = static_cast<long>(ownTime);
            XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            return true;
        }
        if (target == multiple) {
            // A MULTIPLE inside a MULTIPLE is refused, which keeps serve and serveMultiple from
            // calling each other without end.
            if (!allowIncremental) return false;
            return serveMultiple(requestor, property);
        }
        auto found = std::find_if(offered.begin(), offered.end(), [&](const auto& entry) { return entry.first == target; });
        if (found == offered.end()) return false;
        const Data& data = found->second;
        if (data->size() > chunkSize) {
            // Inside a MULTIPLE large data is refused and its pair is marked as failed. Otherwise
            // the transfer needs room, which may cost this requestor its longest idle one.
            if (!allowIncremental || !admitTransfer(requestor)) return false;
            // Counted when the transfer starts, whether or not the requestor takes it to the end.
            if (target != hint) ++served;
            long size = static_cast<long>(data->size());
            // Structure events bring the requestor's DestroyNotify: a window that is gone takes no more steps.
            XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
            // The property first holds only the type INCR and the total size. The requestor's
            // deletion of it asks for the first chunk, so the transfer is recorded at offset 0.
            XChangeProperty(d, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
            outgoing.push_back(Outgoing{requestor, property, target, data, 0, now()});
            return true;
        }
        if (target != hint) ++served;
        XChangeProperty(d, requestor, property, target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        return true;
    }

    // The property names target and property pairs. Each is served in turn, a failed one gets None
    // as its property, and the list is written back so that the requestor sees which failed. With
    // only text offered, {UTF8_STRING, A, image/png, B} comes back as {UTF8_STRING, A, image/png,
    // None}.
    bool serveMultiple(Window requestor, Atom property) {
        Display* d = display.get();
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* raw = nullptr;
        // The length counts 32-bit units, so up to 4096 atoms, or 2048 pairs, are read. Format 32
        // arrives as longs, hence the cast to Atom.
        if (XGetWindowProperty(d, requestor, property, 0, 4096, False, AnyPropertyType, &type, &format, &count,
                               &remaining, &raw) != Success || !raw || format != 32) {
            if (raw) XFree(raw);
            return false;
        }
        std::vector<Atom> pairs(reinterpret_cast<Atom*>(raw), reinterpret_cast<Atom*>(raw) + count);
        XFree(raw);
        // Requiring index + 1 to be in range leaves a last atom without a partner untouched.
        for (std::size_t index = 0; index + 1 < pairs.size(); index += 2) {
            if (!serve(requestor, pairs[index], pairs[index + 1], false)) pairs[index + 1] = None;
        }
        XChangeProperty(d, requestor, property, atomPair, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return true;
    }

    // Answers every request, refusals included, because the requestor waits for a SelectionNotify.
    // Its property stays None unless serve has placed the data.
    void onSelectionRequest(const XSelectionRequestEvent& request) {
        Display* d = display.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Clients of the old convention name no property: the target stands for it.
        const Atom property = request.property != None ? request.property : request.target;
        // CurrentTime carries no real time and is accepted; any other time must not lie before we
        // became the owner.
        const bool current = request.time == CurrentTime || request.time >= ownTime;
        if (request.selection == clipboard && owned && current && serve(request.requestor, request.target, property, true)) {
            reply.property = property;
        }
        // Sent after the property is written, so the data is there when the requestor looks. With
        // an empty event mask the server delivers the event to the client that created the window.
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    // Room for one more unfinished transfer to `requestor`: its own oldest goes when it has too many (a requestor
    // that asks again has given the earlier ones up); none is started while all of them together are at the cap.
    bool admitTransfer(Window requestor) {
        // Abandoned transfers go first, so that they do not count against either limit.
        pruneTransfers();
        std::size_t own = 0;
        auto oldest = outgoing.end();
        for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
            if (it->requestor != requestor) continue;
            ++own;
            // Oldest means longest without a step, not first started.
            if (oldest == outgoing.end() || it->lastActivity < oldest->lastActivity) oldest = it;
        }
        // Dropping one at the limit brings the requestor back to the limit once serve adds the new
        // transfer.
        if (own >= maximumTransfersPerRequestor) outgoing.erase(oldest);
        return outgoing.size() < maximumTransfers;
    }

    // Drops transfers whose requestor took no step for too long; answers the time until the next one would be due
    // (the clipboard thread wakes for it), none while no transfer is open.
    std::optional<double> pruneTransfers() {
        const double time = now();
        std::erase_if(outgoing, [&](const Outgoing& o) { return time - o.lastActivity > abandonedTransferSeconds; });
        std::optional<double> next;
        for (const Outgoing& o : outgoing) {
            const double due = o.lastActivity + abandonedTransferSeconds - time;
            if (!next || due < *next) next = due;
        }
        // The extra hundredth of a second puts the wake just past the limit: the test above drops
        // a transfer only when its idle time is greater than the limit, so waking exactly on it
        // would drop nothing.
        if (next) *next = std::max(*next, 0.0) + 0.01;
        return next;
    }

    // Writes the next chunk after a requestor deleted its property. With a chunk size of 262144,
    // data of 600000 bytes goes out as 262144, 262144, 75712 and finally 0 bytes.
    void continueTransfer(const XPropertyEvent& event) {
        Display* d = display.get();
        const double time = now();
        pruneTransfers();
        for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            // Becomes 0 once everything is written; that empty write tells the requestor the data
            // is complete.
            const std::size_t length = std::min(chunkSize, it->data->size() - it->offset);
            XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(length));
            it->offset += length;
            it->lastActivity = time;
            // The zero-length step that ends a transfer has just been written.
            if (length == 0) outgoing.erase(it);
            // One deletion asks for one step of one transfer. Leaving here also means the iterator
            // is not used after the erase above.
            return;
        }
    }

    // Handles each event of the connection on the clipboard thread. The waiting functions do not
    // look at events themselves; they test the fields that are set here, such as lastNotify,
    // lastTime and receiveNewValues.
    void onEvent(XEvent& event) {
        if (event.type == fixesEventBase + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
            if (notify.selection != clipboard) return;
            // Our own ownership was counted when we took it.
            if (notify.owner == window && notify.selection_timestamp == ownTime) return;
            // Covers a new owner as well as an owner whose window or client went away, since
            // connect asks for all three notices.
            ++changeCount;
            // Another owner, or none, ends our offer. Running transfers are left alone: they hold
            // their data themselves and can still finish.
            if (notify.owner != window) {
                owned = false;
                items.clear();
                offered.clear();
            }
            return;
        }
        switch (event.type) {
        case SelectionRequest:
            onSelectionRequest(event.xselectionrequest);
            break;
        case SelectionClear:
            // Drops the offer just as the XFixes notice does, but leaves the count to that notice,
            // so one change is not counted twice.
            if (event.xselectionclear.selection == clipboard && event.xselectionclear.window == window) {
                owned = false;
                items.clear();
                offered.clear();
            }
            break;
        case SelectionNotify:
            lastNotify = event.xselection;
            break;
        case PropertyNotify:
            // The window tells what a property change is about: our own carries the server time,
            // the read's window carries incoming data, and any other belongs to a requestor taking
            // chunks from us.
            if (event.xproperty.window == window) {
                if (event.xproperty.atom == timeProperty) lastTime = event.xproperty.time;
            } else if (readWindow != None && event.xproperty.window == readWindow) {
                // takeProperty's own deletions are reported on this window too, so only new values
                // count.
                if (event.xproperty.atom == receiveProperty && event.xproperty.state == PropertyNewValue) ++receiveNewValues;
            } else if (event.xproperty.state == PropertyDelete) {
                continueTransfer(event.xproperty);
            }
            break;
        case DestroyNotify:
            // Without this, transfers to a destroyed window would hold their data and their place
            // under the limits until they timed out.
            std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == event.xdestroywindow.window; });
            break;
        default:
            break;
        }
    }

    // MARK: Reading another owner

    // Reads and deletes the receive property of the read's window.
    std::optional<Received> takeProperty(Window from) {
        Display* d = display.get();
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* raw = nullptr;
        // The length is in 32-bit units, hence the division by 4. With True the server deletes the
        // property once it has been read to its end, and during an INCR transfer that deletion
        // asks the owner for the next chunk.
        if (XGetWindowProperty(d, from, receiveProperty, 0, long(maximumReadBytes / 4 + 1), True, AnyPropertyType,
                               &type, &format, &count, &remaining, &raw) != Success) {
            return std::nullopt;
        }
        Received received;
        // For a missing property the call still succeeds with type None and no data, and convert
        // tells the cases apart by that.
        received.type = type;
        if (raw) {
            if (format == 8) {
                received.data.assign(reinterpret_cast<char*>(raw), count);
            } else if (format == 16) {
                auto* values = reinterpret_cast<short*>(raw);
                for (unsigned long index = 0; index < count; ++index) {
                    received.data.append(reinterpret_cast<const char*>(&values[index]), 2);
                }
            } else if (format == 32) {
                // Xlib hands 32-bit items over as longs.
                auto* values = reinterpret_cast<long*>(raw);
                for (unsigned long index = 0; index < count; ++index) {
                    // A long has 8 bytes on 64-bit Linux. Narrowing each item gives 4 bytes per
                    // value, which ownerTargets relies on when it divides the size by 4.
                    auto value = static_cast<std::uint32_t>(values[index]);
                    received.data.append(reinterpret_cast<const char*>(&value), 4);
                }
            }
            XFree(raw);
        }
        // Part of the value did not fit, in which case the server has not deleted the property, so
        // it is removed here and the value is given up.
        if (remaining > 0) {
            XDeleteProperty(d, from, receiveProperty);
            return std::nullopt;
        }
        return received;
    }

    // Handles events until `done()` holds (true) or the read gives up (false, and it stays stopped): its deadline
    // passed, its caller cancelled, or another owner took the clipboard.
    bool waitFor(Read& read, const std::function<bool()>& done) {
        while (!read.stopped) {
            const double left = read.deadline - now();
            // Waits in slices because a cancellation raises no event to wake the thread. With 0.25
            // seconds left the slices are 0.1, 0.1 and 0.05.
            const bool held = thread->waitUntil([&] { return done() || read.ownerChanged(*this); },
                                                std::clamp(left, 0.0, cancellationCheckSeconds));
            // done() is asked again, since the wait also ends on a change of owner. An answer that
            // has arrived still counts when both happened.
            if (held && done()) return true;
            if (read.ownerChanged(*this) || read.cancelled() || now() >= read.deadline) read.stopped = true;
        }
        return false;
    }

    // Asks the owner for one target and returns its data, gathering the chunks when it answers
    // with INCR. None means the owner refused, the read stopped or the data was too large;
    // read.stopped tells the second case from the others.
    std::optional<Received> convert(Read& read, Atom target) {
        Display* d = display.get();
        if (read.stopped) return std::nullopt;
        // Removes what an earlier conversion may have left, so that it is not read as this one's
        // answer.
        XDeleteProperty(d, read.window, receiveProperty);
        lastNotify.reset();
        XConvertSelection(d, clipboard, target, receiveProperty, read.window, CurrentTime);
        const bool answered = waitFor(read, [&] {
            return lastNotify && lastNotify->requestor == read.window && lastNotify->selection == clipboard &&
                   lastNotify->target == target;
        });
        if (!answered || lastNotify->property == None) return std::nullopt;
        // Reset before the property is taken, because taking it deletes it, and for an INCR answer
        // that deletion lets the owner write the first chunk.
        receiveNewValues = 0;
        auto first = takeProperty(read.window);
        if (!first || first->type != incr) return first;
        Received whole;
        while (true) {
            if (!waitFor(read, [&] { return receiveNewValues > 0; })) return std::nullopt;
            // Reset before taking the chunk, so that the notice for the following one is counted
            // afresh.
            receiveNewValues = 0;
            auto chunk = takeProperty(read.window);
            if (!chunk) return std::nullopt;
            if (chunk->type == None) continue; // a notice of our own deletion's aftermath
            // An empty chunk that has a type is the owner's end mark; a missing property has type
            // None and was passed over above.
            if (chunk->data.empty()) return whole;
            whole.type = chunk->type;
            whole.data += chunk->data;
            if (whole.data.size() > maximumReadBytes) {
                // Too large to keep: the owner is left to time out.
                return std::nullopt;
            }
        }
    }

    // The owner's types, without those the server does not know (an owner may list anything); none when the list
    // cannot be read or is longer than any real owner's.
    std::optional<std::vector<Atom>> ownerTargets(Read& read) {
        auto received = convert(read, targets);
        if (!received) return std::nullopt;
        // takeProperty packs each atom into 4 bytes, so 12 bytes are three targets.
        const std::size_t count = received->data.size() / 4;
        if (count > maximumTargets) return std::nullopt;
        std::vector<Atom> list;
        for (std::size_t index = 0; index < count; ++index) {
            std::uint32_t value = 0;
            std::memcpy(&value, received->data.data() + index * 4, 4);
            if (value != None) list.push_back(static_cast<Atom>(value));
        }
        // With nothing to look up, the round trip for names is skipped.
        if (list.empty()) return list;
        // One round trip for every name; names of atoms the server rejects come back empty.
        std::vector<char*> names(list.size(), nullptr);
        {
            // An unknown atom raises a BadAtom error, and Xlib's default handler ends the process
            // on errors. The sync inside this scope brings the errors in while the trap still
            // stands.
            XErrorTrap trap(display.get());
            XGetAtomNames(display.get(), list.data(), static_cast<int>(list.size()), names.data());
            trap.sync();
        }
        std::vector<Atom> known;
        for (std::size_t index = 0; index < list.size(); ++index) {
            if (!names[index]) continue;
            XFree(names[index]);
            // A target listed twice is kept once, at its first place, so it is converted only
            // once.
            if (std::find(known.begin(), known.end(), list[index]) == known.end()) known.push_back(list[index]);
        }
        return known;
    }

    // Tries the two UTF-8 targets before STRING, the only one that needs converting and the one
    // with the fewest characters. When a try stops the read, the remaining ones return at once
    // without asking the owner.
    std::optional<std::string> ownerText(Read& read) {
        if (auto text = convert(read, utf8String)) return text->data;
        if (auto text = convert(read, textPlainUTF8)) return text->data;
        if (auto text = convert(read, XA_STRING)) return utf8FromLatin1(text->data);
        return std::nullopt;
    }

    std::optional<std::vector<PasteboardItem>> ownerItems(Read& read) {
        Display* d = display.get();
        auto list = ownerTargets(read);
        if (!list) return std::nullopt;
        // These targets carry no contents, and some are commands: converting DELETE would ask the
        // owner to remove its selection.
        const std::vector<Atom> meta{targets, timestamp, multiple, saveTargets, atom(d, "DELETE"),
                                     atom(d, "INSERT_SELECTION"), atom(d, "INSERT_PROPERTY"), None};
        // The text types that stand for one text: read once, under the pasteboard's text type.
        const std::vector<Atom> textTypes{utf8String, textPlainUTF8, XA_STRING, atom(d, "TEXT"), atom(d, "COMPOUND_TEXT")};
        // TEXT and COMPOUND_TEXT alone do not count as text, because ownerText does not ask for
        // them. An owner that lists only these yields no text entry.
        const bool hasText = std::any_of(list->begin(), list->end(), [&](Atom a) {
            return a == utf8String || a == textPlainUTF8 || a == XA_STRING;
        });
        PasteboardItem item;
        bool textDone = false;
        for (Atom target : *list) {
            if (std::find(meta.begin(), meta.end(), target) != meta.end()) continue;
            if (std::find(textTypes.begin(), textTypes.end(), target) != textTypes.end()) {
                if (!hasText || textDone) continue;
                textDone = true;
                // The text takes the place of the first text type in the owner's list; the other
                // text types are then skipped.
                item.representations.emplace_back(std::string(pasteboardTypeString), ownerText(read));
                continue;
            }
            auto received = convert(read, target);
            // A type whose conversion failed stays listed without data, so the caller still learns
            // that the owner offers it.
            item.representations.emplace_back(atomName(d, target),
                                              received ? std::optional<std::string>(received->data) : std::nullopt);
        }
        // A read that gave up part way has not seen the whole clipboard.
        if (read.stopped) return std::nullopt;
        // An empty list means the clipboard was read and holds nothing usable, while none means it
        // could not be read.
        if (item.representations.empty()) return std::vector<PasteboardItem>{};
        return std::vector<PasteboardItem>{std::move(item)};
    }

    // Runs `readOwner` against whoever owns the clipboard, within the caller's deadline: again from the start when
    // another owner takes the clipboard meanwhile, none once the deadline passed or the caller cancelled.
    template <typename T>
    std::optional<T> readOwner(double deadline, const PasteboardReadCancellation& cancellation,
                               const std::function<std::optional<T>(Read&)>& readOnce) {
        Display* d = display.get();
        while (now() < deadline && !(cancellation && cancellation->load())) {
            // Owner changes the server made before this point are counted first.
            XSync(d, False);
            // XSync has brought the server's events into the queue, and a wait of zero seconds
            // handles them. Otherwise a change made before the read would look like one made
            // during it and force a restart.
            thread->waitUntil([] { return true; }, 0);
            Read read{None, deadline, cancellation, changeCount.load()};
            // A small window that is never mapped; it serves only to receive this attempt's
            // answers.
            read.window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(d, read.window, PropertyChangeMask);
            readWindow = read.window;
            std::optional<T> answer = readOnce(read);
            readWindow = None;
            XDestroyWindow(d, read.window);
            // Sends the destroy request now, so that an owner still writing to this attempt finds
            // its window gone.
            XFlush(d);
            // A read that was not stopped is final even when its answer is none, for instance
            // because the owner refused the type.
            if (!read.stopped) return answer;
            // Only a change of owner leads to another attempt. The loop condition then checks the
            // deadline and the cancellation again, so restarts do not extend the caller's time.
            if (!read.ownerChanged(*this)) return std::nullopt;
        }
        return std::nullopt;
    }

    using Items = std::vector<PasteboardItem>;

    // Our own contents come straight from memory. A clipboard without an owner gives an empty
    // list, and a read that failed gives none.
    std::optional<Items> readItems(double deadline, const PasteboardReadCancellation& cancellation) {
        if (owned) return items;
        if (XGetSelectionOwner(display.get(), clipboard) == None) return Items{};
        return readOwner<Items>(deadline, cancellation, [this](Read& read) -> std::optional<Items> {
            // The clipboard may have come to us or gone empty since the read began.
            if (owned) return items;
            if (XGetSelectionOwner(display.get(), clipboard) == None) return Items{};
            return ownerItems(read);
        });
    }

    std::optional<std::string> readString(const std::string& type, double deadline,
                                          const PasteboardReadCancellation& cancellation) {
        // The first item that has data of this type wins, as it does in rebuildOffer, so we read
        // the same text that other clients get.
        auto own = [&]() -> std::optional<std::string> {
            for (const PasteboardItem& item : items) {
                for (const auto& [itemType, data] : item.representations) {
                    if (itemType == type && data) return data;
                }
            }
            return std::nullopt;
        };
        if (owned) return own();
        // Unlike readItems, an empty clipboard gives none here, the same answer as a missing type.
        if (XGetSelectionOwner(display.get(), clipboard) == None) return std::nullopt;
        return readOwner<std::string>(deadline, cancellation, [&](Read& read) -> std::optional<std::string> {
            if (owned) return own();
            if (XGetSelectionOwner(display.get(), clipboard) == None) return std::nullopt;
            if (type == pasteboardTypeString) return ownerText(read);
            auto received = convert(read, atom(display.get(), type.c_str()));
            if (!received) return std::nullopt;
            return received->data;
        });
    }

    // Asks the clipboard manager to keep our contents, so that they can outlive this client. It
    // needs contents that came from writeObjects; those marked by setString are not handed over.
    bool handOver(double seconds) {
        Display* d = display.get();
        if (!owned || forPaste || items.empty()) return false;
        if (XGetSelectionOwner(d, clipboardManager) == None) return false;
        lastNotify.reset();
        // The types to keep go with the request; a manager that kept them answers with the property.
        std::vector<Atom> kept;
        for (const auto& entry : offered) {
            // Without the hint, the list holds only targets that carry the contents.
            if (entry.first != hint) kept.push_back(entry.first);
        }
        const Atom request = atom(d, "KESTROVA_SAVE_TARGETS");
        XChangeProperty(d, window, request, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(kept.data()),
                        static_cast<int>(kept.size()));
        // SAVE_TARGETS makes the manager convert the types listed in the property on our window.
        // The list therefore has to be written before this request.
        XConvertSelection(d, clipboardManager, saveTargets, request, window, CurrentTime);
        // The manager fetches our types meanwhile; this thread keeps serving them while it waits.
        const bool answered = thread->waitUntil(
            [&] { return lastNotify && lastNotify->selection == clipboardManager && lastNotify->target == saveTargets; },
            seconds);
        // An answer whose property is None is the manager's refusal.
        return answered && lastNotify->property != None;
    }
};

// Returns null when the display cannot be opened or lacks XFixes, without which changes between
// other owners would go unseen.
std::unique_ptr<X11Clipboard> X11Clipboard::connect(const char* displayName) {
    DisplayConnection display = openDisplay(displayName);
    if (!display) return nullptr;
    Display* d = display.get();
    int fixesEventBase = 0;
    int fixesErrorBase = 0;
    if (!XFixesQueryExtension(d, &fixesEventBase, &fixesErrorBase)) return nullptr;
    int major = 5;
    int minor = 0;
    // XFixes wants the client to announce its version before its other requests, so this comes
    // before the selection input below.
    XFixesQueryVersion(d, &major, &minor);

    auto state = std::make_unique<State>();
    state->fixesEventBase = fixesEventBase;
    // Never mapped; it stands for us as the owner and receives the requests and the time
    // property's notices.
    state->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, state->window, PropertyChangeMask);
    state->clipboard = atom(d, "CLIPBOARD");
    state->targets = atom(d, "TARGETS");
    state->timestamp = atom(d, "TIMESTAMP");
    state->multiple = atom(d, "MULTIPLE");
    state->incr = atom(d, "INCR");
    state->utf8String = atom(d, "UTF8_STRING");
    state->textPlainUTF8 = atom(d, "text/plain;charset=utf-8");
    state->atomPair = atom(d, "ATOM_PAIR");
    state->saveTargets = atom(d, "SAVE_TARGETS");
    state->clipboardManager = atom(d, "CLIPBOARD_MANAGER");
    state->receiveProperty = atom(d, "KESTROVA_CLIPBOARD");
    state->timeProperty = atom(d, "KESTROVA_TIME");
    state->hint = atom(d, passwordManagerHint);
    XFixesSelectSelectionInput(d, state->window, state->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                                   | XFixesSelectionClientCloseNotifyMask);
    // The extended size is 0 when the server has no big requests, and the ordinary limit applies
    // then. Both count 4-byte units.
    const long maximumRequest = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    // 1024 bytes are left for the request's own header. A limit of 65535 units gives 262140 - 1024
    // = 261116 bytes; a larger one is cut to 262144.
    state->chunkSize = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(maximumRequest) * 4 - 1024);
    XFlush(d);
    state->display = std::move(display);

    std::unique_ptr<X11Clipboard> clipboard(new X11Clipboard());
    State* raw = state.get();
    // Made last, once the atoms, the window and the chunk size that the handlers read are set. The
    // raw pointer stays valid when the unique_ptr moves, because the State object itself does not,
    // and the thread is a member of it.
    state->thread = std::make_unique<XEventThread>(
        raw->display.get(), [raw](XEvent& event) { raw->onEvent(event); }, [raw] { return raw->pruneTransfers(); });
    clipboard->state_ = std::move(state);
    return clipboard;
}

X11Clipboard::~X11Clipboard() {
    if (!state_) return;
    // The thread goes first, so that no event is being handled while the window is destroyed from
    // the caller's thread. The connection is released afterwards with state_.
    state_->thread.reset();
    XDestroyWindow(state_->display.get(), state_->window);
}

std::int64_t X11Clipboard::changeCount() const {
    State* s = state_.get();
    // A round trip first: owner changes the server made before this call are counted.
    return s->thread
        ->call<std::int64_t>(
            [s] {
                XSync(s->display.get(), False);
                s->thread->waitUntil([] { return true; }, 0);
                return s->changeCount.load();
            },
            callDeadlineSeconds)
        .value_or(s->changeCount.load());
}

// Blocks the caller. The wait is longer than the read's own deadline, so a read that runs out of
// time can still deliver its result.
std::optional<std::vector<PasteboardItem>> X11Clipboard::pasteboardItems() const {
    State* s = state_.get();
    const double deadline = now() + readSeconds;
    // Shared with the closure, which may run after this call has returned.
    auto cancellation = std::make_shared<std::atomic<bool>>(false);
    auto answer = s->thread->call<std::optional<std::vector<PasteboardItem>>>(
        [s, deadline, cancellation] { return s->readItems(deadline, cancellation); }, readSeconds + callDeadlineSeconds);
    // Gave up waiting for the thread: a read still to begin there does not begin.
    cancellation->store(true);
    // The outer optional tells whether the thread answered, the inner one whether the read
    // succeeded; both failures come back as none.
    return answer ? *answer : std::nullopt;
}

// Returns at once. The deadline is fixed here, so time spent queued counts against it. The
// completion runs on the clipboard thread, and requests from other clients wait while it does.
void X11Clipboard::readItems(double seconds, ItemsCompletion completion, PasteboardReadCancellation cancellation) const {
    State* s = state_.get();
    const double deadline = now() + seconds;
    s->thread->post([s, deadline, cancellation = std::move(cancellation), completion = std::move(completion)] {
        completion(s->readItems(deadline, cancellation));
    });
}

// Has to come before writeObjects or setString, which refuse while we are not the owner.
std::int64_t X11Clipboard::clearContents() {
    State* s = state_.get();
    return s->thread->call<std::int64_t>([s] { return s->takeOwnership(); }, callDeadlineSeconds)
        .value_or(s->changeCount.load());
}

// Adds to the contents instead of replacing them: two calls after one clearContents leave the
// items of both. The items are copied into the closure because it may run after the caller has
// stopped waiting.
bool X11Clipboard::writeObjects(const std::vector<PasteboardItem>& items) {
    State* s = state_.get();
    return s->thread
        ->call<bool>(
            [s, items] {
                // Another client may have taken the clipboard since clearContents; writing then
                // would offer contents nobody can ask us for.
                if (!s->owned) return false;
                for (const PasteboardItem& item : items) {
                    PasteboardItem stored;
                    for (const auto& entry : item.representations) {
                        if (entry.second) stored.representations.push_back(entry);
                    }
                    s->items.push_back(std::move(stored));
                }
                s->forPaste = false;
                s->rebuildOffer();
                return true;
            },
            callDeadlineSeconds)
        .value_or(false);
}

// Sets one type of the first item, replacing its earlier value, and leaves other types and items
// alone. Both views are copied, since the closure may outlive what they point to.
bool X11Clipboard::setString(std::string_view text, std::string_view type) {
    State* s = state_.get();
    return s->thread
        ->call<bool>(
            [s, text = std::string(text), type = std::string(type)] {
                if (!s->owned) return false;
                if (s->items.empty()) s->items.emplace_back();
                auto& representations = s->items.front().representations;
                auto existing = std::find_if(representations.begin(), representations.end(),
                                             [&](const auto& entry) { return entry.first == type; });
                if (existing != representations.end()) existing->second = text;
                else representations.emplace_back(type, text);
                // Marks the contents, including what writeObjects added before, as not for
                // keeping: rebuildOffer adds the hint and handOver declines.
                s->forPaste = true;
                s->rebuildOffer();
                return true;
            },
            callDeadlineSeconds)
        .value_or(false);
}

// Works like pasteboardItems, with the same deadline and cancellation: none stands for no such
// type, an empty clipboard or a read that failed.
std::optional<std::string> X11Clipboard::string(std::string_view type) const {
    State* s = state_.get();
    const double deadline = now() + readSeconds;
    auto cancellation = std::make_shared<std::atomic<bool>>(false);
    auto answer = s->thread->call<std::optional<std::string>>(
        [s, type = std::string(type), deadline, cancellation] { return s->readString(type, deadline, cancellation); },
        readSeconds + callDeadlineSeconds);
    cancellation->store(true);
    return answer ? *answer : std::nullopt;
}

// Same rules as the readItems overload that takes a completion: the deadline starts now, and the
// completion runs on the clipboard thread.
void X11Clipboard::readString(std::string type, double seconds, StringCompletion completion,
                              PasteboardReadCancellation cancellation) const {
    State* s = state_.get();
    const double deadline = now() + seconds;
    s->thread->post([s, type = std::move(type), deadline, cancellation = std::move(cancellation),
                     completion = std::move(completion)] { completion(s->readString(type, deadline, cancellation)); });
}

// Reads the atomic directly, so it does not wait for the thread. The count starts again from 0
// with each new ownership.
std::optional<std::int64_t> X11Clipboard::fetchCount() const { return state_->served.load(); }

X11Clipboard::ServingLoad X11Clipboard::servingLoad() const {
    State* s = state_.get();
    return s->thread
        ->call<ServingLoad>(
            [s] {
                ServingLoad load;
                std::vector<const std::string*> counted;
                for (const auto& transfer : s->outgoing) {
                    ++load.transfers;
                    // Transfers of the same data share one string, so its bytes count once: three
                    // transfers of one 1000-byte string give transfers 3 and bytesHeld 1000.
                    if (std::find(counted.begin(), counted.end(), transfer.data.get()) != counted.end()) continue;
                    counted.push_back(transfer.data.get());
                    load.bytesHeld += transfer.data->size();
                }
                return load;
            },
            callDeadlineSeconds)
        .value_or(ServingLoad{});
}

// Blocks for up to a second longer than the manager is given, so that its answer can still come
// back from the thread. No answer counts as not kept.
bool X11Clipboard::handOverToClipboardManager(double seconds) {
    State* s = state_.get();
    return s->thread->call<bool>([s, seconds] { return s->handOver(seconds); }, seconds + 1.0).value_or(false);
}

} // namespace kestrova
