// Opt-in first-party analytics: a few anonymous usage events, allow-listed and sanitised, queued in a private JSON
// Lines file and uploaded in batches to the control plane. All file work runs on one serial queue, so appends,
// deletion on withdrawal and the upload's reads and rewrites never overlap and run in submission order.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

class KestrovaControlPlaneTokenProvider;

struct KestrovaAnalytics {
    using Date = std::chrono::system_clock::time_point;
    using Properties = std::map<std::string, std::string>;

    static constexpr const char* consentKey = "Kestrova.FirstPartyAnalyticsOptedIn";
    static constexpr const char* ioQueueLabel = "com.kestrova.analytics.queue";
    static constexpr std::size_t maximumEventCount = 1000;
    static constexpr std::size_t maximumQueueBytes = 5242880;
    static constexpr double maximumEventAgeSeconds = 604800;
    static constexpr std::size_t uploadBatchSize = 100;
    static constexpr double uploadTimeoutSeconds = 12;
    static constexpr std::size_t maximumValueCharacters = 80;

    // One queued event. JSON keys: "schema_version", "event_id", "name", "occurred_at" (ISO 8601, whole seconds,
    // "Z"), "os_version", "properties"; all required when read back.
    struct Event {
        int schemaVersion = 1;
        std::string eventID; // upper-case UUID text
        std::string name;
        Date occurredAt;
        std::string osVersion;
        Properties properties;

        nlohmann::json toJSON() const;
        // None when a field is missing or of the wrong type, the ID is no UUID or the date is not of the form above.
        static std::optional<Event> fromJSON(const nlohmann::json& object);
        friend bool operator==(const Event&, const Event&) = default;
    };

    // {"events": [...]}, the body of one upload.
    struct UploadEnvelope {
        std::vector<Event> events;
        nlohmann::json toJSON() const;
    };

    static const std::set<std::string>& allowedEventNames();
    static const std::set<std::string>& allowedPropertyKeys();

    // Records one event when the user opted in and the name is allowed; returns at once (the append runs later on
    // the I/O queue). Never fails. `fileURL` none means queueFileURL().
    static void capture(const std::string& name, const Properties& properties,
                        std::shared_ptr<UserDefaults> defaults = standardUserDefaults(),
                        std::optional<std::filesystem::path> fileURL = std::nullopt,
                        Date now = std::chrono::system_clock::now());

    // Stores the consent; withdrawing it deletes the queue file after the appends already queued.
    static void setEnabled(bool enabled, std::shared_ptr<UserDefaults> defaults = standardUserDefaults(),
                           std::optional<std::filesystem::path> fileURL = std::nullopt);

    // Sends the oldest 100 queued events and, on a 2xx answer, removes exactly those from the queue. Throws
    // URLError (transport failures; badServerResponse for any other status); the queue is then unchanged.
    static boost::asio::awaitable<void> uploadPending(URL baseURL, std::string accessToken,
                                                      std::shared_ptr<UserDefaults> defaults = standardUserDefaults(),
                                                      std::optional<std::filesystem::path> fileURL = std::nullopt,
                                                      std::shared_ptr<HTTPClient> session = sharedHTTPClient(),
                                                      double timeoutSeconds = uploadTimeoutSeconds);

    // The shell's scheduled upload: nothing is read or sent unless a control plane is configured and an access
    // token is there. Returns whether an upload ran; its errors propagate.
    static boost::asio::awaitable<bool> uploadPendingIfConfigured(
        std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider,
        std::shared_ptr<UserDefaults> defaults = standardUserDefaults(),
        std::optional<std::filesystem::path> fileURL = std::nullopt,
        std::shared_ptr<HTTPClient> session = sharedHTTPClient());

    // <application-support folder>/Analytics/events.jsonl.
    static std::filesystem::path queueFileURL(const Environment& environment = processEnvironment());

    // Allow-listed keys with trimmed values cut to 80 characters (blank ones dropped), plus "duration_bucket" and
    // "text_length_bucket" from "duration_ms" and "asr_text_chars" when they are whole decimal numbers.
    static Properties sanitizedProperties(const Properties& properties);

    // The queue as of `now`: decodable lines no older than 7 days, oldest first. Call on the I/O queue (or where
    // nothing else writes the file).
    static std::vector<Event> readEvents(const std::filesystem::path& file, Date now);

    // Waits until the file work queued so far has run.
    static void waitForQueuedWork();
};

} // namespace kestrova
