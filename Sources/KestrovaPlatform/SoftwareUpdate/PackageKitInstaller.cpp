/*
 * Installs a package file by running one PackageKit transaction over D-Bus on a new thread per
 * request. The worker connects to the bus, has a transaction created, subscribes to its signals,
 * asks for the installation and then runs a private main loop until the transaction finishes or
 * time runs out. The signal and timeout callbacks pass their result back through a state struct on
 * the worker's stack. The outcome goes to the completion on that same thread, and the destructor
 * joins the workers.
 */
#include "KestrovaPlatform/SoftwareUpdate/PackageInstaller.h"

#include <gio/gio.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* transactionInterface = "org.freedesktop.PackageKit.Transaction";
// PackageKit's exit enumeration: 1 is success.
constexpr guint32 exitSuccess = 1;

template <typename T, void (*Free)(T*)>
struct Releaser {
    void operator()(T* value) const { if (value) Free(value); }
};
// g_object_unref takes an untyped pointer, so this wrapper supplies the typed signature that
// Releaser's template argument needs.
void unrefObject(GDBusConnection* value) { g_object_unref(value); }
using Connection = std::unique_ptr<GDBusConnection, Releaser<GDBusConnection, unrefObject>>;
using Variant = std::unique_ptr<GVariant, Releaser<GVariant, g_variant_unref>>;
using Error = std::unique_ptr<GError, Releaser<GError, g_error_free>>;
using Context = std::unique_ptr<GMainContext, Releaser<GMainContext, g_main_context_unref>>;
using Loop = std::unique_ptr<GMainLoop, Releaser<GMainLoop, g_main_loop_unref>>;

std::string messageOf(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// Needs no lock, because the callbacks that write it are dispatched by the loop on the thread that
// reads it afterwards. If the timeout ends the loop, finished is still false, which is how the two
// endings are told apart.
struct TransactionState {
    GMainLoop* loop = nullptr;
    bool finished = false;
    guint32 exit = 0;
    std::string errorDetail;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
              gpointer data) {
    auto* state = static_cast<TransactionState*>(data);
    // The type is checked first because g_variant_get requires a value that matches its format
    // string. An error only stores its text here; the loop goes on until Finished arrives.
    if (g_strcmp0(name, "ErrorCode") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 code = 0;
        const gchar* details = nullptr;
        g_variant_get(parameters, "(u&s)", &code, &details);
        // "&s" borrows the string from the parameters, so it has to be copied to outlast the
        // callback.
        state->errorDetail = details ? details : "";
    } else if (g_strcmp0(name, "Finished") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 runtime = 0;
        g_variant_get(parameters, "(uu)", &state->exit, &runtime);
        state->finished = true;
        g_main_loop_quit(state->loop);
    }
}

gboolean onTimeout(gpointer data) {
    g_main_loop_quit(static_cast<TransactionState*>(data)->loop);
    return G_SOURCE_REMOVE;
}

// Runs on the installer's thread, with a main context of its own, so no GLib loop of the program is touched.
PackageInstallOutcome runTransaction(const PackageKitInstaller::Options& options, const std::filesystem::path& package) {
    Context context(g_main_context_new());
    // GDBus delivers signals to the context that is the thread's default at the time of
    // subscribing, so this must come before the subscription below.
    g_main_context_push_thread_default(context.get());
    struct PopContext {
        GMainContext* context;
        ~PopContext() { g_main_context_pop_thread_default(context); }
    } pop{context.get()};

    GError* rawError = nullptr;
    Connection bus(options.busAddress
                       ? g_dbus_connection_new_for_address_sync(
                             options.busAddress->c_str(),
                             static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                             nullptr, nullptr, &rawError)
                       : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &rawError));
    Error error(rawError);
    if (!bus) return {PackageInstallOutcome::Kind::unavailable, "no system bus: " + messageOf(error.get())};

    rawError = nullptr;
    Variant created(g_dbus_connection_call_sync(bus.get(), service, "/org/freedesktop/PackageKit", service,
                                                "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, options.callTimeoutMilliseconds, nullptr,
                                                &rawError));
    error.reset(rawError);
    if (!created) return {PackageInstallOutcome::Kind::unavailable, "PackageKit does not answer: " + messageOf(error.get())};
    const gchar* transactionPath = nullptr;
    g_variant_get(created.get(), "(&o)", &transactionPath);
    // The path is borrowed from the reply; the copy does not depend on it.
    const std::string transaction = transactionPath;

    Loop loop(g_main_loop_new(context.get(), FALSE));
    TransactionState state;
    state.loop = loop.get();
    // Subscribing before InstallFiles is called means that a quick Finished is not missed: it
    // waits in the context until the loop runs.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, transactionInterface, nullptr, transaction.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        onSignal, &state, nullptr);

    const std::string path = package.string();
    const gchar* paths[] = {path.c_str(), nullptr};
    rawError = nullptr;
    // Transaction flags none: the file is the one whose signature was just verified; PackageKit's own "trusted"
    // means signed by a configured archive, which a single downloaded package never is.
    Variant installed(g_dbus_connection_call_sync(bus.get(), service, transaction.c_str(), transactionInterface,
                                                  "InstallFiles", g_variant_new("(t^as)", guint64{0}, paths), nullptr,
                                                  G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION,
                                                  options.callTimeoutMilliseconds, nullptr, &rawError));
    error.reset(rawError);
    // A successful reply only means that the request was taken. The result of the installation
    // comes later, with Finished.
    if (!installed) {
        g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        return {PackageInstallOutcome::Kind::failed, "PackageKit refused the installation: " + messageOf(error.get())};
    }

    GSource* timeout = g_timeout_source_new_seconds(static_cast<guint>(options.transactionTimeoutSeconds));
    g_source_set_callback(timeout, onTimeout, &state, nullptr);
    // The source is attached to the private context because g_timeout_add would use the global
    // default one, which this loop does not run.
    g_source_attach(timeout, context.get());
    g_main_loop_run(loop.get());
    // After a normal finish the timeout is still attached and points at the local state, so it
    // must be removed. If it has already fired, destroying it again does nothing, and our own
    // reference still has to be dropped.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    // Deliver anything the unsubscription left queued before the state goes away.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }

    if (!state.finished) return {PackageInstallOutcome::Kind::failed, "PackageKit did not finish the installation in time"};
    // The exit code means something only once finished is set; until then it is just the initial
    // 0.
    if (state.exit != exitSuccess) {
        return {PackageInstallOutcome::Kind::failed,
                state.errorDetail.empty() ? "PackageKit could not install the package" : state.errorDetail};
    }
    return {PackageInstallOutcome::Kind::installed, {}};
}

} // namespace

// The mutex guards only the thread list. Options are set in the constructor and then only read, so
// install copies them without the lock. Threads that have ended stay in the list until the
// destructor joins them.
struct PackageKitInstaller::Impl {
    Options options;
    std::mutex mutex;
    std::vector<std::thread> threads;
};

PackageKitInstaller::PackageKitInstaller(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

PackageKitInstaller::~PackageKitInstaller() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // Taking the list out under the lock lets the joins, which may last as long as a whole
        // transaction, run without holding it.
        threads.swap(impl_->threads);
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void PackageKitInstaller::install(const std::filesystem::path& package,
                                  std::function<void(PackageInstallOutcome)> completion) {
    const Options options = impl_->options;
    std::lock_guard lock(impl_->mutex);
    // The worker captures copies of the options and the path and no pointer to the installer. The
    // lock covers only adding the thread, so a second install does not wait for the first and
    // their transactions may overlap.
    impl_->threads.emplace_back([options, package, completion = std::move(completion)] {
        completion(runTransaction(options, package));
    });
}

} // namespace kestrova
