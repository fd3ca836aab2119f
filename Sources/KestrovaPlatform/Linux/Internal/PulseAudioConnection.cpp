/*
 * Keeps a local copy of the sound server's sources, filled on the library's own thread. Opening
 * connects, waits for the ready state, subscribes to changes and starts the first read; each later
 * event starts another. A read is a chain: refresh asks for the server info, its answer asks for
 * the source list, and the end of that list publishes pending_ as snapshot_ and tells the
 * listeners. Two locks are at work: mutex_ guards what other threads read, while the event loop's
 * lock guards the library calls, the listeners and the state of a read in progress.
 */
#include "KestrovaPlatform/Linux/Internal/PulseAudioConnection.h"

#include <algorithm>
#include <chrono>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

namespace kestrova::linuxdesktop {

// The pointer leads into this snapshot's own vector, so keep the snapshot in a variable for as
// long as the result is used.
const PulseAudioSource* PulseAudioSnapshot::find(std::uint32_t index) const {
    for (const auto& source : sources) {
        if (source.index == index) return &source;
    }
    return nullptr;
}

// The default name and the list come from two separate requests, so looking up defaultSourceName
// can find nothing.
const PulseAudioSource* PulseAudioSnapshot::findNamed(const std::string& name) const {
    for (const auto& source : sources) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

// The library calls these on its own thread with the event loop's lock held; `userdata` is the raw
// connection, which must outlive them.
struct PulseAudioConnection::Callbacks {
    static void state(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseAudioConnection*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            std::lock_guard lock(self->mutex_);
            self->ready_ = true;
        } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            {
                // Released before the listeners run: connected() and snapshot() take this mutex,
                // which cannot be locked twice by one thread.
                std::lock_guard lock(self->mutex_);
                self->gone_ = true;
            }
            self->notifyListeners();
        } else {
            return;
        }
        self->changed_.notify_all();
    }

    static void event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
        // Neither the kind of event nor the index is looked at; any change reads everything again.
        static_cast<PulseAudioConnection*>(userdata)->refresh();
    }

    static void serverInfo(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseAudioConnection*>(userdata);
        self->pending_.defaultSourceName = info && info->default_source_name ? info->default_source_name : "";
        // refreshing_ stays set across this second request, until the list ends.
        pa_operation* operation = pa_context_get_source_info_list(context, &Callbacks::source, self);
        if (operation) {
            pa_operation_unref(operation);
        } else {
            // Otherwise later refreshes would only set refreshAgain_ and never ask the server
            // again.
            self->refreshing_ = false;
        }
    }

    static void source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseAudioConnection*>(userdata);
        // Called once per source with eol 0, then once more without a source: eol is positive at
        // the end of the list and negative on an error.
        if (eol == 0 && info) {
            PulseAudioSource source;
            source.index = info->index;
            source.name = info->name ? info->name : "";
            source.description = info->description ? info->description : source.name;
            source.sampleRate = info->sample_spec.rate;
            source.channelCount = info->sample_spec.channels;
            self->pending_.sources.push_back(std::move(source));
            return;
        }
        self->refreshing_ = false;
        if (eol > 0) {
            auto& sources = self->pending_.sources;
            std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
            {
                std::lock_guard lock(self->mutex_);
                self->snapshot_ = std::move(self->pending_);
                self->haveSnapshot_ = true;
            }
            self->changed_.notify_all();
        }
        // Drops a partial list after an error as well, so that the next read does not append to
        // it.
        self->pending_ = {};
        // A change came in during this read, so it runs once more. The snapshot just published can
        // already be read, but listeners wait for the later read.
        if (self->refreshAgain_) {
            self->refreshAgain_ = false;
            self->refresh();
        } else if (eol > 0) {
            self->notifyListeners();
        }
    }
};

std::shared_ptr<PulseAudioConnection> PulseAudioConnection::open(double seconds, std::string* error) {
    auto fail = [&](std::string why) -> std::shared_ptr<PulseAudioConnection> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    // The constructor is private, so std::make_shared could not call it. From here on a failed
    // return destroys the connection, and the destructor releases whatever had been created.
    std::shared_ptr<PulseAudioConnection> connection(new PulseAudioConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (!connection->mainloop_) return fail("cannot create the sound server's event loop");
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_), "Kestrova");
    if (!connection->context_) return fail("cannot create a sound server context");
    // Set before connecting, so that no change of state is missed.
    pa_context_set_state_callback(connection->context_, &Callbacks::state, connection.get());
    // No autospawn: a missing server is reported, never started behind the user's back (and never waited for).
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(pa_strerror(pa_context_errno(connection->context_)));
    }
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0) return fail("cannot start the sound server's thread");

    // One deadline for both waits: with 2 seconds given and 1.5 spent on connecting, 0.5 remain
    // for the first snapshot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    {
        std::unique_lock lock(connection->mutex_);
        // Testing gone_ too ends the wait at once when the connection is refused.
        connection->changed_.wait_until(lock, deadline, [&] { return connection->ready_ || connection->gone_; });
        if (!connection->ready_) {
            lock.unlock();
            const bool gone = connection->gone_;
            return fail(gone ? connection->lastError() : "the sound server did not answer in time");
        }
    }
    // The thread is running now, so calls into the library need its lock.
    connection->lock();
    pa_context_set_subscribe_callback(connection->context_, &Callbacks::event, connection.get());
    // Subscribing before the first read means that a change during that read arrives as an event
    // and causes another one.
    pa_operation* subscription = pa_context_subscribe(
        connection->context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
        nullptr);
    if (subscription) pa_operation_unref(subscription);
    connection->refresh();
    connection->unlock();
    // Wait only after unlock(): the callbacks that deliver the snapshot need the event loop's lock
    // to run.
    std::unique_lock lock(connection->mutex_);
    connection->changed_.wait_until(lock, deadline, [&] { return connection->haveSnapshot_ || connection->gone_; });
    if (!connection->haveSnapshot_) {
        lock.unlock();
        return fail("the sound server did not list its sources in time");
    }
    return connection;
}

PulseAudioConnection::~PulseAudioConnection() {
    if (!mainloop_) return;
    if (context_) {
        pa_threaded_mainloop_lock(mainloop_);
        // Disconnecting changes the state, which would call back into an object being destroyed
        // and run its listeners.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(mainloop_);
    }
    // Stopping joins the thread, so the lock must be free and the last reference must not be
    // dropped on that thread.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

bool PulseAudioConnection::connected() const {
    std::lock_guard lock(mutex_);
    // ready_ stays set after the server has gone, hence both flags.
    return ready_ && !gone_;
}

PulseAudioSnapshot PulseAudioConnection::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

// The listener is not called for the snapshot that already exists; read snapshot() for that.
int PulseAudioConnection::addChangeListener(std::function<void()> listener) {
    lock();
    const int token = nextToken_++;
    listeners_.emplace_back(token, std::move(listener));
    unlock();
    return token;
}

void PulseAudioConnection::removeChangeListener(int token) {
    // From another thread this waits for a running callback, so the listener is no longer called
    // once this returns.
    lock();
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
    unlock();
}

bool PulseAudioConnection::onThread() const { return pa_threaded_mainloop_in_thread(mainloop_) != 0; }

void PulseAudioConnection::lock() const {
    // The event loop already holds its lock while it runs callbacks, and the library forbids
    // taking it again there.
    if (!onThread()) pa_threaded_mainloop_lock(mainloop_);
}

void PulseAudioConnection::unlock() const {
    if (!onThread()) pa_threaded_mainloop_unlock(mainloop_);
}

std::string PulseAudioConnection::lastError() const { return pa_strerror(pa_context_errno(context_)); }

void PulseAudioConnection::refresh() {
    // Any number of requests during a read lead to one more read after it.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    pa_operation* operation = pa_context_get_server_info(context_, &Callbacks::serverInfo, this);
    if (!operation) return;
    // Setting this after the request is sound because the answer cannot be handled while the lock
    // is held.
    refreshing_ = true;
    pa_operation_unref(operation);
}

void PulseAudioConnection::notifyListeners() {
    // A copy: a listener may remove itself.
    const auto listeners = listeners_;
    for (const auto& [token, listener] : listeners) listener();
}

} // namespace kestrova::linuxdesktop
