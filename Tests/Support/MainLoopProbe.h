// Asks kestrova's accessible application (GTK's accessibility bridge, which screen readers talk to) for its name over
// the accessibility bus, as a screen reader does. The bridge answers on kestrova's main loop, so a request's round
// trip shows how soon the main thread answers.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::testing {

class MainLoopProbe {
public:
    // The probe of the process `pid`; none while its application is not among the accessibility registry's (or
    // there is no accessibility bus).
    static std::unique_ptr<MainLoopProbe> forProcess(pid_t pid, double timeoutSeconds) {
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!session) return nullptr;
        GVariant* address = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                        "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_object_unref(session);
        if (!address) return nullptr;
        const gchar* text = nullptr;
        g_variant_get(address, "(&s)", &text);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            text,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_variant_unref(address);
        if (!bus) return nullptr;
        GVariant* children = g_dbus_connection_call_sync(
            bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
            "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::unique_ptr<MainLoopProbe> probe;
        if (children) {
            GVariantIter* iter = nullptr;
            g_variant_get(children, "(a(so))", &iter);
            const gchar* name = nullptr;
            const gchar* path = nullptr;
            while (!probe && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
                GVariant* owner = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                if (!owner) continue;
                guint32 ownerPID = 0;
                g_variant_get(owner, "(u)", &ownerPID);
                g_variant_unref(owner);
                if (static_cast<pid_t>(ownerPID) == pid) {
                    probe.reset(new MainLoopProbe(G_DBUS_CONNECTION(g_object_ref(bus)), name, path, timeoutSeconds));
                }
            }
            g_variant_iter_free(iter);
            g_variant_unref(children);
        }
        g_object_unref(bus);
        return probe;
    }

    ~MainLoopProbe() {
        stop();
        g_object_unref(bus_);
    }
    MainLoopProbe(const MainLoopProbe&) = delete;
    MainLoopProbe& operator=(const MainLoopProbe&) = delete;

    // One request's round trip in seconds; none when no answer came within the timeout.
    std::optional<double> ask() {
        GError* error = nullptr;
        const auto started = std::chrono::steady_clock::now();
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, service_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(timeoutSeconds_ * 1000), nullptr, &error);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!reply) {
            // An error answer and a request nobody answered both count as unanswered: say which it was.
            std::lock_guard lock(mutex_);
            failures_.push_back("after " + std::to_string(seconds) + " s: " + (error ? error->message : "no reply"));
        }
        if (error) g_error_free(error);
        if (!reply) return std::nullopt;
        g_variant_unref(reply);
        return seconds;
    }

    // Asks every `intervalSeconds` (after each answer) on a thread of its own until stop().
    void start(double intervalSeconds = 0.05) {
        stop();
        running_ = true;
        thread_ = std::thread([this, intervalSeconds] {
            while (running_) {
                const std::optional<double> roundTrip = ask();
                {
                    std::lock_guard lock(mutex_);
                    roundTrips_.push_back(roundTrip);
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(intervalSeconds));
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Every request made since the probe was made, in order; none for one that went unanswered.
    std::vector<std::optional<double>> roundTrips() {
        std::lock_guard lock(mutex_);
        return roundTrips_;
    }

    // How each unanswered request ended (its time and the bus's error), in order.
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    MainLoopProbe(GDBusConnection* bus, std::string service, std::string path, double timeoutSeconds)
        : service_(std::move(service)), path_(std::move(path)), timeoutSeconds_(timeoutSeconds), bus_(bus) {}

    std::string service_;
    std::string path_;
    double timeoutSeconds_;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::optional<double>> roundTrips_;
    std::vector<std::string> failures_;
};

} // namespace kestrova::testing
