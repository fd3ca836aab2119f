/*
 * Carries usage events from capture to upload. capture checks consent and name, sanitises the
 * properties and hands the finished event to the I/O queue, where append reads the file, drops
 * what is too old or too much and writes it back. uploadPending reads a batch on that queue, sends
 * it while the queue is free for other work, then reads the file again and removes the sent IDs.
 * Because changes replace the whole file, reading keeps a failed read apart from an empty queue.
 */
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"
#include "KestrovaPlatform/Network/HTTPClientAwait.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {
namespace {

// Owner only; the folder also needs the execute bit, without which its files could not be opened.
constexpr auto privateFolderMode = std::filesystem::perms(0700);
constexpr auto privateFileMode = std::filesystem::perms(0600);

// Created on first use and shared by all the functions here. File work put on another queue would
// lose the ordering that append and the upload's removal rely on.
SerialQueue& ioQueue() {
    static SerialQueue queue(KestrovaAnalytics::ioQueueLabel);
    return queue;
}

std::filesystem::path resolved(const std::optional<std::filesystem::path>& fileURL) {
    return fileURL ? *fileURL : KestrovaAnalytics::queueFileURL();
}

bool consented(const UserDefaults& defaults) { return defaults.boolForKey(KestrovaAnalytics::consentKey); }

// A whole decimal number: an optional sign and digits, nothing else; none when it does not fit.
std::optional<long long> wholeNumber(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Turns away a lone sign, a second sign, blanks and decimals: "-", "--5", " 5" and "1.5" all
    // give none.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned long long magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign
    // and refused without one.
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    // The minimum is returned directly, since its magnitude has no positive long long that could
    // be negated.
    if (negative) return magnitude == limit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

// Upper bounds are exclusive: 250 gives "250_499ms", 2000 gives "2_5s" and 5000 gives "over_5s".
// Negative values fall into the first bucket.
const char* durationBucket(long long milliseconds) {
    if (milliseconds < 250) return "under_250ms";
    if (milliseconds < 500) return "250_499ms";
    if (milliseconds < 1000) return "500_999ms";
    if (milliseconds < 2000) return "1_2s";
    if (milliseconds < 5000) return "2_5s";
    return "over_5s";
}

// Upper bounds are inclusive here: 20 gives "1_20" and 21 gives "21_80". Zero and negative counts
// give "0".
const char* textLengthBucket(long long characters) {
    if (characters < 1) return "0";
    if (characters <= 20) return "1_20";
    if (characters <= 80) return "21_80";
    if (characters <= 200) return "81_200";
    return "over_200";
}

// One line per event, each followed by a line feed.
std::vector<std::string> encodedLines(const std::vector<KestrovaAnalytics::Event>& events) {
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const auto& event : events) {
        try {
            lines.push_back(json::compact(event.toJSON()) + "\n");
        } catch (const std::exception&) {
            // An event that cannot be encoded is left out.
        }
    }
    return lines;
}

// A start index lets append leave out the oldest lines without erasing them from the vector.
std::string joined(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::string bytes;
    for (std::size_t i = from; i < lines.size(); ++i) bytes += lines[i];
    return bytes;
}

// The queue as of `now`, or none when the file exists but could not be read (an I/O error, too many open files,
// not a regular file, too large).
std::optional<std::vector<KestrovaAnalytics::Event>> readQueue(const std::filesystem::path& file,
                                                               KestrovaAnalytics::Date now) {
    const auto contents = filesystem::readWholeFile(file);
    // Only a failed read gives none; a read without bytes is an empty queue, which the callers may
    // write over.
    if (contents.status == filesystem::FileContents::Status::failed) return std::nullopt;
    std::vector<KestrovaAnalytics::Event> events;
    if (contents.bytes.empty()) return events;
    // The limit is a double in seconds and must be cast to the clock's own duration. An event
    // exactly at the limit is still kept.
    const auto oldest = now - std::chrono::duration_cast<KestrovaAnalytics::Date::duration>(
                                  std::chrono::duration<double>(KestrovaAnalytics::maximumEventAgeSeconds));
    for (const auto& line : text::split(contents.bytes, "\n")) {
        if (line.empty()) continue;
        auto object = json::parse(line);
        // A bad line costs only itself, and the next successful rewrite of the file drops it for
        // good.
        if (!object) continue;
        auto event = KestrovaAnalytics::Event::fromJSON(*object);
        if (event && event->occurredAt >= oldest) events.push_back(std::move(*event));
    }
    return events;
}

void append(const KestrovaAnalytics::Event& event, const std::filesystem::path& file, KestrovaAnalytics::Date now) {
    try {
        filesystem::createDirectories(file.parent_path(), privateFolderMode);
    } catch (const std::exception&) {
        return;
    }
    // A queue that exists but could not be read is left alone: writing now would replace it with this one event.
    auto queued = readQueue(file, now);
    if (!queued) return;
    std::vector<KestrovaAnalytics::Event> events = std::move(*queued);
    events.push_back(event);
    // Cuts from the front, where the oldest events are: 1000 queued events plus the new one make
    // 1001, so one is erased.
    if (events.size() > KestrovaAnalytics::maximumEventCount) {
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(KestrovaAnalytics::maximumEventCount));
    }
    const std::vector<std::string> lines = encodedLines(events);
    std::size_t total = 0;
    for (const auto& line : lines) total += line.size();
    std::size_t first = 0;
    // Drops the oldest lines until the bytes fit: a total of 5242980 with a first line of 300
    // falls to 5242680 and stops. The last line stays even when it alone is over the limit.
    // Without any lines the total is 0, so the unsigned subtraction is not reached.
    while (total > KestrovaAnalytics::maximumQueueBytes && lines.size() - first > 1) {
        total -= lines[first].size();
        ++first;
    }
    try {
        // Created with its private mode from the start: the queue is never readable by others, not even briefly.
        filesystem::writeFileAtomically(file, joined(lines, first), privateFileMode);
    } catch (const std::exception&) {
    }
}

void rewrite(const std::vector<KestrovaAnalytics::Event>& events, const std::filesystem::path& file) {
    std::error_code ignored;
    // An emptied queue is removed as a file instead of being left behind with no lines.
    if (events.empty()) {
        std::filesystem::remove(file, ignored);
        return;
    }
    try {
        filesystem::writeFileAtomically(file, joined(encodedLines(events)), privateFileMode);
    } catch (const std::exception&) {
    }
}

} // namespace

const std::set<std::string>& KestrovaAnalytics::allowedEventNames() {
    static const std::set<std::string> names = {"app.session_started", "feature.completed", "voice.session.completed",
                                                "ai.operation.completed", "setting.changed", "update.state"};
    return names;
}

// "duration_ms" and "asr_text_chars" are not listed, so their exact values are dropped and only
// the buckets made from them are kept. Adding a key here lets its text into the queue file and the
// upload.
const std::set<std::string>& KestrovaAnalytics::allowedPropertyKeys() {
    static const std::set<std::string> keys = {
        "app_version", "app_build",   "feature",        "operation",     "success",         "reason",
        "fallback_used", "source",    "from_language",  "to_language",   "trigger_kind",    "route_action",
        "workflow",    "rewrite_style", "output_language", "interaction_mode"};
    return keys;
}

std::filesystem::path KestrovaAnalytics::queueFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / "Analytics" / "events.jsonl";
}

KestrovaAnalytics::Properties KestrovaAnalytics::sanitizedProperties(const Properties& properties) {
    Properties result;
    for (const auto& [key, value] : properties) {
        if (!allowedPropertyKeys().contains(key)) continue;
        // Trimmed before the cut, so leading blanks do not use up the character limit. The cut
        // counts graphemes, which keeps a combined character whole.
        const std::string trimmedValue = text::trimmed(value);
        if (!trimmedValue.empty()) result[key] = text::graphemePrefix(trimmedValue, maximumValueCharacters);
    }
    // Read from the input, as the loop has not copied this key to the result. "1500" gives "1_2s";
    // "12.5" adds no bucket at all.
    if (auto found = properties.find("duration_ms"); found != properties.end()) {
        if (auto milliseconds = wholeNumber(found->second)) result["duration_bucket"] = durationBucket(*milliseconds);
    }
    if (auto found = properties.find("asr_text_chars"); found != properties.end()) {
        if (auto characters = wholeNumber(found->second)) result["text_length_bucket"] = textLengthBucket(*characters);
    }
    return result;
}

// Treats an unreadable file like an empty queue. That suits choosing a batch, but code that writes
// the file back must use readQueue to tell the two apart.
std::vector<KestrovaAnalytics::Event> KestrovaAnalytics::readEvents(const std::filesystem::path& file, Date now) {
    return readQueue(file, now).value_or(std::vector<Event>{});
}

void KestrovaAnalytics::capture(const std::string& name, const Properties& properties,
                                std::shared_ptr<UserDefaults> defaults, std::optional<std::filesystem::path> fileURL,
                                Date now) {
    // Missing defaults count as no consent. Consent is checked here and not again when the append
    // runs.
    if (!defaults || !consented(*defaults) || !allowedEventNames().contains(name)) return;
    Event event;
    event.eventID = crypto::makeUUID();
    event.name = name;
    event.occurredAt = now;
    event.osVersion = operatingSystemVersionString();
    event.properties = sanitizedProperties(properties);
    // The path and time are fixed now and travel with the event, so a delayed append still
    // measures age from the moment of capture.
    ioQueue().async([event = std::move(event), file = resolved(fileURL), now] { append(event, file, now); });
}

void KestrovaAnalytics::setEnabled(bool enabled, std::shared_ptr<UserDefaults> defaults,
                                   std::optional<std::filesystem::path> fileURL) {
    // Consent is stored before the deletion is queued, so later captures using these defaults are
    // already refused. Without defaults nothing is stored, yet passing false still deletes the
    // file.
    if (defaults) defaults->setBool(consentKey, enabled);
    if (enabled) return;
    ioQueue().async([file = resolved(fileURL)] {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    });
}

boost::asio::awaitable<void> KestrovaAnalytics::uploadPending(URL baseURL, std::string accessToken,
                                                              std::shared_ptr<UserDefaults> defaults,
                                                              std::optional<std::filesystem::path> fileURL,
                                                              std::shared_ptr<HTTPClient> session,
                                                              double timeoutSeconds) {
    if (!defaults || !consented(*defaults)) co_return;
    const std::filesystem::path file = resolved(fileURL);

    std::vector<Event> batch;
    // sync waits for the task, which is why capturing the locals by reference works. Resizing
    // keeps the front of the list: with 250 events queued, 100 are sent and 150 wait for later
    // calls.
    ioQueue().sync([&] {
        batch = readEvents(file, std::chrono::system_clock::now());
        if (batch.size() > uploadBatchSize) batch.resize(uploadBatchSize);
    });
    if (batch.empty()) co_return;

    HTTPRequest request(baseURL.appendingPathComponent("v1/analytics/events"));
    request.method = "POST";
    request.timeoutSeconds = timeoutSeconds;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + accessToken}};
    // The envelope gets a copy, because the batch is needed after the answer to know which events
    // to remove.
    request.body = json::compact(UploadEnvelope{batch}.toJSON());

    HTTPResponse response = co_await asyncSend(*session, std::move(request));
    // Throws before anything is removed, so the events remain queued for another attempt.
    if (!response.isSuccess()) throw URLError(URLError::Code::badServerResponse);

    // Matched by ID and not by position, since appends during the request can add events at the
    // end and trim them at the front. If the file was deleted meanwhile, the fresh read finds
    // nothing and the sent batch is not written back.
    std::set<std::string> sent;
    for (const auto& event : batch) sent.insert(event.eventID);
    ioQueue().sync([&] {
        // Unreadable now: keep the file as it is (the sent events go again later) rather than delete the rest.
        auto queued = readQueue(file, std::chrono::system_clock::now());
        if (!queued) return;
        std::vector<Event> remaining = std::move(*queued);
        std::erase_if(remaining, [&](const Event& event) { return sent.contains(event.eventID); });
        rewrite(remaining, file);
    });
}

boost::asio::awaitable<bool> KestrovaAnalytics::uploadPendingIfConfigured(
    std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider, std::shared_ptr<UserDefaults> defaults,
    std::optional<std::filesystem::path> fileURL, std::shared_ptr<HTTPClient> session) {
    if (!tokenProvider || !tokenProvider->configuration()) co_return false;
    std::optional<std::string> token = co_await tokenProvider->accessToken(false);
    if (!token) co_return false;
    co_await uploadPending(tokenProvider->configuration()->baseURL, *token, std::move(defaults), std::move(fileURL),
                           std::move(session));
    // Also true when uploadPending returned early for lack of consent or events; false means only
    // that the configuration or token was missing.
    co_return true;
}

// capture and setEnabled return before their file work is done, so a caller that wants to look at
// the file must wait here first.
void KestrovaAnalytics::waitForQueuedWork() { ioQueue().waitUntilIdle(); }

} // namespace kestrova
