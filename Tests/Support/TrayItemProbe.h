// Asks kestrova's tray item (its status item on the session bus) for one of its properties, as a tray host does.
// The item is served by kestrova's main loop, so a request's round trip shows how soon the main thread answers.
// Used with the status-notifier watcher of Tests/KestrovaPlatform/LinuxShell, which records the items it is told of.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::testing {

class TrayItemProbe {
public:
    TrayItemProbe(std::string service, std::string path, double timeoutSeconds)
        : service_(std::move(service)), path_(std::move(path)), timeoutSeconds_(timeoutSeconds) {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error) g_error_free(error);
    }
    ~TrayItemProbe() {
        stop();
        if (bus_) g_object_unref(bus_);
    }
    TrayItemProbe(const TrayItemProbe&) = delete;
    TrayItemProbe& operator=(const TrayItemProbe&) = delete;

    // The first item the watcher recorded in `itemsFile` (lines "<bus name> <object path>"), none before it has one.
    static std::optional<std::pair<std::string, std::string>> registeredItem(const std::filesystem::path& itemsFile) {
        std::ifstream in(itemsFile);
        std::string service;
        std::string path;
        if (!(in >> service >> path)) return std::nullopt;
        return std::make_pair(service, path);
    }

    // One request's round trip in seconds; none when no answer came within the timeout.
    std::optional<double> ask() {
        if (!bus_) return std::nullopt;
        GError* error = nullptr;
        const auto started = std::chrono::steady_clock::now();
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, service_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), nullptr, G_DBUS_CALL_FLAGS_NONE,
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
