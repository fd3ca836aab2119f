/*
 * Keeps secrets through libsecret on one worker thread and falls back to a file store. The first
 * use probes the service, and that answer picks the store from then on. Each operation packs its
 * arguments into a closure, queues it and waits for it up to the deadline; results come back in
 * shared state that may be read only once the call has finished. The worker's mutex guards the
 * queue and the calls' flags, and one condition variable wakes both the worker and the waiting
 * callers.
 */
#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace kestrova {
namespace {

// How long one bus call may wait before it counts as not answering (the bus default is 25 s). Prompts are not bus
// calls: the call deadline bounds them.
constexpr int kBusTimeoutMilliseconds = 5000;
constexpr const char* kBinaryContentType = "application/octet-stream";

// Static because libsecret is handed a pointer to it. The attribute names must match those in the
// lookup, store and clear calls below, whose argument lists also end with a null.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.kestrova.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

std::string seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

// The one line of a call that ran out of time; none for a call abandoned while quitting.
std::int32_t failedUnanswered(bool timedOut, ConsoleSink& console, const char* what, const std::string& service,
                              std::chrono::milliseconds deadline) {
    if (timedOut) {
        console.writeErrorLine(std::string("Kestrova: the Secret Service did not ") + what + " \"" + service +
                               "\" within " + seconds(deadline) +
                               " s (a keyring prompt nobody answered?); the call was cancelled");
    }
    return secretStatus::ioError;
}

// Getting the proxy alone does not open a session, so one is asked for as well. Both steps can
// share `error`: the second is reached only when the first succeeded and left it null, as GLib
// requires on entry.
bool probeService(GCancellable* cancellable, std::string& why) {
    ErrorHolder error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error.error);
    if (!service) {
        why = error.message();
        return false;
    }
    // Set before the session is asked for, so that this call too falls under the shorter limit.
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), kBusTimeoutMilliseconds);
    const bool answered = secret_service_ensure_session_sync(service, cancellable, &error.error);
    if (!answered) why = error.message();
    g_object_unref(service);
    return answered;
}

} // namespace

// The thread every service call runs on, one at a time. libsecret's synchronous calls run a main context of their
// own on it, prompts included; the GCancellable of a call that ran out of time dismisses its prompt.
struct LibsecretSecretStore::Worker {
    // Held jointly by the waiting caller, the queue and the worker, so whichever lets go last
    // frees the cancellable. The three flags are read and written under the worker's mutex.
    struct Call {
        std::function<void(GCancellable*)> body;
        GCancellable* cancellable = g_cancellable_new();
        bool started = false;
        bool finished = false;
        bool abandoned = false;
        ~Call() { g_object_unref(cancellable); }
    };

    std::mutex mutex;
    // Callers and the worker wait on this with different conditions, hence notify_all: waking a
    // single waiter could pick one that has nothing to do.
    std::condition_variable changed;
    std::deque<std::shared_ptr<Call>> calls;
    std::shared_ptr<Call> running;
    bool stopping = false;
    bool abandonAll = false;
    std::thread thread;

    void loop() {
        while (true) {
            std::shared_ptr<Call> call;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !calls.empty(); });
                // Stopping wins over queued calls, which are dropped without running. The
                // destructor sets `abandonAll` under the same lock, so their callers do not wait
                // on.
                if (stopping) return;
                call = std::move(calls.front());
                calls.pop_front();
                // Its caller gave up before its turn, so it must not run now: a write already
                // reported as failed would otherwise still be stored. With a 30 s deadline, a call
                // queued at 10 s gives up at 40 s; if the one ahead returns only at 45 s, the
                // queued one is skipped here.
                if (call->abandoned) continue;
                call->started = true;
                running = call;
            }
            // Runs without the lock, so that callers can meanwhile queue calls, run out of time or
            // cancel this one.
            call->body(call->cancellable);
            std::lock_guard lock(mutex);
            // Set under the lock after the body is done: a caller that sees it under the same lock
            // also sees everything the body wrote.
            call->finished = true;
            running.reset();
            changed.notify_all();
        }
    }

    enum class Outcome { finished, timedOut, abandoned };

    // Runs `body` on the worker and waits for it at most `deadline`; a call that did not finish is cancelled.
    // `body` may only touch what it owns: it can outlive the caller's wait.
    Outcome run(std::function<void(GCancellable*)> body, std::chrono::milliseconds deadline) {
        auto call = std::make_shared<Call>();
        call->body = std::move(body);
        std::unique_lock lock(mutex);
        if (abandonAll) return Outcome::abandoned;
        calls.push_back(call);
        changed.notify_all();
        // The deadline covers the time spent in the queue as well as the call itself.
        changed.wait_for(lock, deadline, [&] { return call->finished || abandonAll; });
        // Looked at before `abandonAll`, so an answer that arrived in time counts even while
        // quitting.
        if (call->finished) return Outcome::finished;
        // The flag stops a call still in the queue, the cancellable one already running. The lock
        // is held here, so the worker cannot start the call between the two steps.
        call->abandoned = true;
        if (call->started) g_cancellable_cancel(call->cancellable);
        return abandonAll ? Outcome::abandoned : Outcome::timedOut;
    }
};

LibsecretSecretStore::LibsecretSecretStore(std::shared_ptr<FileSecretStore> fileStore,
                                           std::shared_ptr<ConsoleSink> console, std::chrono::milliseconds callDeadline)
    : fileStore_(std::move(fileStore)),
      console_(console ? std::move(console) : kestrova::console()),
      callDeadline_(callDeadline),
      worker_(std::make_shared<Worker>()) {
    // The thread holds its own reference to the worker, so the loop's mutex and queue stay valid
    // when the destructor detaches it.
    worker_->thread = std::thread([worker = worker_] { worker->loop(); });
}

LibsecretSecretStore::~LibsecretSecretStore() {
    std::shared_ptr<Worker::Call> running;
    {
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
        worker_->abandonAll = true;
        // The copy keeps the call and its cancellable alive should the call finish between the
        // unlocking and the cancel below.
        running = worker_->running;
        worker_->changed.notify_all();
    }
    // A call stuck in the service (a prompt it ignores the dismissal of) must not hold up the process's exit: the
    // thread keeps the worker alive and ends when the call returns, or with the process.
    if (running) {
        g_cancellable_cancel(running->cancellable);
        // Detached while `worker_` still holds the Worker, since destroying a joinable std::thread
        // terminates the process.
        worker_->thread.detach();
    } else {
        // Nothing was running when `stopping` was set under the lock, so the thread can only see
        // the flag and return; the join is short.
        worker_->thread.join();
    }
}

void LibsecretSecretStore::abandonPendingCalls() {
    std::lock_guard lock(worker_->mutex);
    worker_->abandonAll = true;
    if (worker_->running) g_cancellable_cancel(worker_->running->cancellable);
    // Wakes the callers of queued calls too; each marks its own call abandoned and the worker then
    // skips it. The thread itself goes on until the destructor.
    worker_->changed.notify_all();
}

bool LibsecretSecretStore::usesSecretService() const {
    // Callers arriving during the first probe wait for it here, and its result holds for the
    // store's lifetime: a service that starts later is not noticed.
    std::call_once(probed_, [this] {
        auto why = std::make_shared<std::string>();
        auto answered = std::make_shared<bool>(false);
        const Worker::Outcome outcome = worker_->run([why, answered](GCancellable* cancellable) {
            *answered = probeService(cancellable, *why);
        }, callDeadline_);
        const bool finished = outcome == Worker::Outcome::finished;
        // `*answered` is read only after a finished call, as an unfinished one may still write it.
        available_ = finished && *answered;
        if (!finished) *why = "no answer within " + seconds(callDeadline_) + " s";
        if (!available_) {
            console_->writeErrorLine("Kestrova: no Secret Service answers (" + *why +
                                     "); secrets are kept in the private folder " + fileStore_->folder().string());
        }
    });
    return available_;
}


SecretReadResult LibsecretSecretStore::read(const std::string& service, const std::string& account) const {
    if (!usesSecretService()) return fileStore_->read(service, account);
    struct Outcome {
        bool failed = false;
        std::optional<std::string> value;
    };
    auto outcome = std::make_shared<Outcome>();
    // The strings are captured by copy and the outcome is shared because the body may still be
    // running after this method has returned.
    const Worker::Outcome answer = worker_->run([outcome, service, account](GCancellable* cancellable) {
        ErrorHolder error;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), cancellable, &error.error, "service",
                                                                service.c_str(), "account", account.c_str(), nullptr);
        // A null value without an error means that the service has no such item, so only the error
        // marks a failure.
        if (error.error) {
            outcome->failed = true;
        } else if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // Built from pointer and length, so zero bytes inside the secret are kept.
            outcome->value.emplace(bytes, length);
        }
        if (value) secret_value_unref(value);
    }, callDeadline_);
    if (answer != Worker::Outcome::finished) {
        return {failedUnanswered(answer == Worker::Outcome::timedOut, *console_, "answer a read of", service,
                                 callDeadline_),
                std::nullopt};
    }
    // A service error is returned as it is; the file store is asked only when the service answered
    // that it has nothing.
    if (outcome->failed) return {secretStatus::ioError, std::nullopt};
    if (!outcome->value) return fileStore_->read(service, account); // kept by an earlier version, or none
    return {secretStatus::success, std::move(outcome->value)};
}

std::int32_t LibsecretSecretStore::write(const std::string& service, const std::string& account,
                                         std::string_view data) {
    if (!usesSecretService()) return fileStore_->write(service, account, data);
    // With a length given, g_utf8_validate also rejects zero bytes. That matters because the names
    // are passed on as C strings: "a", a zero byte and "b" would otherwise be stored under "a".
    if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
        !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) {
        return secretStatus::invalidParameter; // attributes are text on the bus
    }
    auto stored = std::make_shared<bool>(false);
    // `data` is only a view of the caller's memory, so the closure takes its own copy of the
    // bytes.
    const Worker::Outcome answer = worker_->run(
        [stored, service, account, bytes = std::string(data)](GCancellable* cancellable) {
            SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kBinaryContentType);
            // Only for people looking through their keyring; lookups go by the schema and the
            // attributes. Storing again under the same attributes replaces the item.
            const std::string label = "Kestrova: " + service + " (" + account + ")";
            ErrorHolder error;
            *stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        cancellable, &error.error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
            secret_value_unref(value);
        },
        callDeadline_);
    if (answer != Worker::Outcome::finished) {
        return failedUnanswered(answer == Worker::Outcome::timedOut, *console_, "store", service, callDeadline_);
    }
    if (!*stored) return secretStatus::ioError;
    // The service holds it now: an older copy in the file store must not outlive it.
    (void)fileStore_->remove(service, account);
    return secretStatus::success;
}

std::int32_t LibsecretSecretStore::remove(const std::string& service, const std::string& account) {
    if (!usesSecretService()) return fileStore_->remove(service, account);
    struct Outcome {
        bool failed = false;
        bool removed = false;
    };
    auto outcome = std::make_shared<Outcome>();
    const Worker::Outcome answer = worker_->run([outcome, service, account](GCancellable* cancellable) {
        ErrorHolder error;
        outcome->removed = secret_password_clear_sync(schema(), cancellable, &error.error, "service", service.c_str(),
                                                      "account", account.c_str(), nullptr);
        // `removed` is also false when nothing matched, so the error is kept apart to tell that
        // from a failure.
        outcome->failed = error.error != nullptr;
    }, callDeadline_);
    if (answer != Worker::Outcome::finished) {
        return failedUnanswered(answer == Worker::Outcome::timedOut, *console_, "remove", service, callDeadline_);
    }
    if (outcome->failed) return secretStatus::ioError;
    // The item may be in either store, so the file is cleared too, but only after the service has
    // answered without an error. If the service had none and the file did, that is success; if
    // neither had it, itemNotFound.
    const std::int32_t fileStatus = fileStore_->remove(service, account);
    if (outcome->removed || fileStatus == secretStatus::success) return secretStatus::success;
    return fileStatus == secretStatus::itemNotFound ? secretStatus::itemNotFound : fileStatus;
}

} // namespace kestrova
