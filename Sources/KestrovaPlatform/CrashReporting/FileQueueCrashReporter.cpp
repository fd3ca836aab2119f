/*
 * Keeps each report as a private file in one folder and posts the files one at a time, oldest
 * first, deleting a file once the server answers with success. A report passes through keep(),
 * which filters and writes it, and then sendNext(); both run on the serial work queue, fed by
 * captured errors, the hang watchdog and start(). A fatal signal leaves a marker file instead,
 * which the next start renames and turns into a report. Queued steps, HTTP callbacks and the
 * watchdog thread share ownership of State, so it can outlive the reporter object.
 */
#include "KestrovaPlatform/CrashReporting/FileQueueCrashReporter.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "KestrovaPlatform/Base/ASCII.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/CrashReporting/AppHangDetector.h"
#include "KestrovaPlatform/CrashReporting/Internal/FatalSignalHandler.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {
namespace {

constexpr auto privateFolderMode = std::filesystem::perms(0700);
constexpr auto privateFileMode = std::filesystem::perms(0600);
constexpr const char* markerName = "pending-crash.json";
// A marker taken over at start-up waits under its own name until its report is kept, so a crash during the next
// start cannot overwrite it.
constexpr const char* collectedMarkerPrefix = "crash-marker-";

std::string randomEventID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // When the random source fails, a process-wide counter fills the id: 15 hex digits and the
        // terminating zero take exactly 16 bytes. The first such id is therefore "30" fourteen
        // times, then "31" and "00".
        static std::atomic<unsigned long long> fallback{0};
        std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%015llx", ++fallback);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id.push_back(hex[byte >> 4]);
        id.push_back(hex[byte & 0x0F]);
    }
    return id;
}

double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The steady clock is used for hang timing because setting the system time does not move it.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The destination as it is sent to: trimmed of blanks.
bool isAllowedDestination(const std::string& destination) {
    auto url = URL::parse(destination);
    if (!url) return false;
    if (url->scheme() == "https") return true;
    // Plain http is accepted for this machine only; the host is lowercased, so "LocalHost" matches
    // too.
    const std::string host = ascii::lowercased(url->host());
    return url->scheme() == "http" && (host == "127.0.0.1" || host == "localhost");
}

nlohmann::json processDetails() {
    return {{"process_id", static_cast<long long>(::getpid())},
            {"executable_directory", directories::executableDirectory().string()}};
}

std::optional<nlohmann::json> userDetails() {
    // getpwuid() returns storage that a later call may overwrite, so the name is copied into the
    // JSON straight away.
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_name == nullptr) return std::nullopt;
    return nlohmann::json{{"username", entry->pw_name}};
}

std::string tagsText(const std::map<std::string, std::string>& tags) {
    // Invalid UTF-8 in a tag is replaced; with the default handler dump() would throw out of
    // setTag().
    return nlohmann::json(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Must be owned by a shared_ptr, since perform() and the callbacks call shared_from_this().
struct FileQueueCrashReporter::State : std::enable_shared_from_this<State> {
    State(std::filesystem::path f, std::shared_ptr<HTTPClient> h, MainQueue* q)
        : folder(std::move(f)), http(std::move(h)), mainQueue(q) {}

    const std::filesystem::path folder;
    const std::shared_ptr<HTTPClient> http;
    MainQueue* const mainQueue;
    // Runs steps one after another, so keep() and sendNext() never overlap within one reporter.
    SerialQueue work{"com.kestrova.crash-reporter"};

    // Guards the fields from enabled to tags. debug(), perform() and makeReport() lock it
    // themselves, so none of them may be called while it is held.
    mutable std::mutex mutex;
    std::condition_variable idle;
    bool enabled = false;
    // True while this reporter's handlers are installed; only then is the scope published or the
    // handlers removed.
    bool ownsSignalHandlers = false;
    bool sending = false;
    // Queued steps plus the upload in flight; flush() waits for it to reach zero.
    std::size_t outstanding = 0;
    std::uint64_t sequence = 0;
    CrashReporterOptions options;
    std::map<std::string, std::string> tags;

    // Shared between the watchdog and the pings it posts. Each ping holds a reference, so one that
    // the main queue runs after the watchdog has ended still finds its detector.
    struct Hang {
        explicit Hang(double timeout) : detector(timeout) {}
        std::mutex mutex;
        AppHangDetector detector;
    };
    std::thread watchdog;
    // Guards stopWatchdog. The watchdog thread holds it while makeReport() and perform() lock
    // mutex, so the two must never be taken in the opposite order.
    std::mutex watchdogMutex;
    std::condition_variable watchdogWake;
    bool stopWatchdog = false;

    void debug(const std::string& line) {
        bool on;
        {
            std::lock_guard lock(mutex);
            // The flag is copied out so that the console write happens without the lock.
            on = options.debug;
        }
        if (on) console()->writeErrorLine("[CrashReporter] " + line);
    }

    // Runs `fn` on the work queue, counted so flush() can wait for it.
    void perform(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            // Counted before the step is queued, so flush() cannot see zero while a step is on its
            // way.
            ++outstanding;
        }
        work.async([self = shared_from_this(), fn = std::move(fn)] {
            // An exception must not skip finishOne(), or the count would stay above zero and
            // flush() would wait forever.
            try {
                fn();
            } catch (const std::exception& error) {
                self->debug(std::string("a step failed: ") + error.what());
            } catch (...) {
                self->debug("a step failed");
            }
            self->finishOne();
        });
    }

    void finishOne() {
        std::lock_guard lock(mutex);
        if (--outstanding == 0) idle.notify_all();
    }

    CrashReport makeReport(std::string level, std::string type, std::string value) {
        CrashReport report;
        report.eventID = randomEventID();
        report.timestamp = secondsSince1970();
        report.level = std::move(level);
        report.exceptionType = std::move(type);
        report.exceptionValue = std::move(value);
        report.extra = processDetails();
        // The tags and the personal-information setting are read now, so later scope changes do
        // not alter a report that is still waiting in the queue.
        std::lock_guard lock(mutex);
        report.tags = tags;
        if (options.sendDefaultPersonalInformation) report.user = userDetails();
        return report;
    }

    // On the work queue: filter, keep as a private file, trim the queue. False when the file could not be written
    // (a report the filter drops counts as handled).
    bool keep(CrashReport report) {
        std::function<std::optional<CrashReport>(CrashReport)> filter;
        std::uint64_t number;
        {
            std::lock_guard lock(mutex);
            filter = options.beforeSend;
            number = sequence++;
        }
        std::optional<CrashReport> kept;
        try {
            // Runs without the lock, so a filter may itself call setTag() or isEnabled().
            kept = filter ? filter(std::move(report)) : std::optional(std::move(report));
        } catch (...) {
            // The filter removes what must not leave the machine; a report it could not filter is not sent.
            debug("the before-send filter failed; the report is dropped");
            return true;
        }
        if (!kept) return true;
        char name[96];
        // Zero-padded milliseconds come first, so sorting by name sorts by time, and the sequence
        // number orders reports of the same millisecond. Time 1700000000.5 with number 7 starts
        // the name "report-0001700000000500-00000007-".
        std::snprintf(name, sizeof name, "report-%016lld-%08llu-%s.json",
                      static_cast<long long>(kept->timestamp * 1000), static_cast<unsigned long long>(number % 100000000),
                      kept->eventID.c_str());
        try {
            filesystem::createDirectories(folder, privateFolderMode);
            filesystem::writeFileAtomically(folder / name,
                                            kept->toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                            privateFileMode);
        } catch (const std::exception& error) {
            debug(std::string("cannot keep a report: ") + error.what());
            return false;
        }
        auto files = queued();
        // Removes the oldest files until maximumQueuedReports are left. The limit is added to i,
        // not subtracted from the size, because the unsigned difference would wrap when fewer
        // files are queued. With a limit of 30 and 32 files, indexes 0 and 1 go.
        for (std::size_t i = 0; i + maximumQueuedReports < files.size(); ++i) {
            std::error_code ignored;
            std::filesystem::remove(files[i], ignored);
        }
        return true;
    }

    std::vector<std::filesystem::path> queued() const {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        // A folder that cannot be opened gives an empty list, not an exception.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("report-", 0) == 0 && entry.path().extension() == ".json") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // On the work queue: sends the oldest kept report; the next one follows after a 2xx answer.
    void sendNext() {
        std::string destination;
        {
            std::lock_guard lock(mutex);
            // Once close() has cleared enabled, no further upload begins; the files stay for the
            // next start.
            if (!enabled || sending) return;
            destination = options.destination;
        }
        auto files = queued();
        if (files.empty()) return;
        auto bytes = filesystem::readFile(files.front());
        auto url = URL::parse(destination);
        if (!bytes || !url) return;
        HTTPRequest request(*url);
        request.method = "POST";
        request.timeoutSeconds = sendTimeoutSeconds;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = std::move(*bytes);
        {
            // The check above and this mark use separate locks, which is enough because sendNext()
            // runs on the serial queue only. Marking before http->start() means an early answer
            // finds the state it has to undo.
            std::lock_guard lock(mutex);
            sending = true;
            ++outstanding;
        }
        http->start(std::move(request), [self = shared_from_this(), file = files.front()](HTTPOutcome outcome) {
            const auto* response = std::get_if<HTTPResponse>(&outcome);
            // An outcome that carries no response, like an unsuccessful status, leaves the file in
            // place.
            const bool delivered = response != nullptr && response->isSuccess();
            if (delivered) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
            self->debug(delivered ? "report sent" : "report kept for a later attempt");
            {
                // Must be cleared before the next step is queued, or that sendNext() would see an
                // upload in progress and return.
                std::lock_guard lock(self->mutex);
                self->sending = false;
            }
            // Only success goes on to the next file; after a failure the same file would be posted
            // again at once, in a loop. The new step is counted before finishOne() ends this one,
            // so flush() waits for the whole run of uploads.
            if (delivered) self->perform([self] { self->sendNext(); });
            self->finishOne();
        });
    }

    // At start, before new handlers could overwrite it: the marker a fatal signal left is renamed to a name of its
    // own, to be turned into a report on the work queue.
    void takeOverCrashMarker() {
        const auto marker = folder / markerName;
        std::error_code error;
        // symlink_status() looks at the name itself, so even a dangling link counts as a marker
        // and is moved away.
        if (!std::filesystem::exists(std::filesystem::symlink_status(marker, error))) return;
        char name[96];
        // The padded clock value makes name order time order, and the process id separates
        // processes that start at the same moment.
        std::snprintf(name, sizeof name, "%s%020lld-%d.json", collectedMarkerPrefix,
                      static_cast<long long>(std::chrono::system_clock::now().time_since_epoch().count()),
                      static_cast<int>(::getpid()));
        std::filesystem::rename(marker, folder / name, error);
        if (error) debug("cannot take over the crash marker: " + error.message());
    }

    // On the work queue: every collected marker becomes a fatal report; a marker leaves only after its report is
    // kept, so a crash or a failed write meanwhile leaves it for the next start.
    void reportCollectedMarkers() {
        std::vector<std::filesystem::path> markers;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(collectedMarkerPrefix, 0) == 0 && entry.path().extension() == ".json") {
                markers.push_back(entry.path());
            }
        }
        std::sort(markers.begin(), markers.end());
        for (const auto& marker : markers) {
            const auto contents = filesystem::readWholeFile(marker, 1024 * 1024);
            if (!contents.isRead()) {
                // Too large to be ours is not transient; anything else may be.
                if (contents.error != std::make_error_code(std::errc::file_too_large)) continue;
            }
            // keep() also returns true when the filter drops the report, so that marker is removed
            // as well.
            if (keep(reportOfMarker(marker, contents))) std::filesystem::remove(marker, error);
        }
    }

    // A marker that does not parse (the process died while writing it) is still a fatal report, signal unknown.
    CrashReport reportOfMarker(const std::filesystem::path& marker, const filesystem::FileContents& contents) {
        // Parsing without exceptions yields a discarded value for bad text, the same value used
        // for unread contents, so both cases fail the is_object() test below.
        nlohmann::json parsed = contents.isRead() ? nlohmann::json::parse(contents.bytes, nullptr, false)
                                                  : nlohmann::json(nlohmann::json::value_t::discarded);
        std::optional<int> signal;
        if (parsed.is_object() && parsed.contains("signal") && parsed["signal"].is_number_integer()) {
            signal = parsed["signal"].get<int>();
        }
        CrashReport report;
        if (signal) {
            const std::string name = crashreporting::signalName(*signal);
            report = makeReport("fatal", name, "Fatal signal " + std::to_string(*signal));
            report.message = "The application was terminated by " + name + ".";
        } else {
            report = makeReport("fatal", "UnknownSignal", "Fatal signal (unknown)");
            report.message = "The application was terminated by a fatal signal.";
        }
        // makeReport() filled in the tags of this run; the crash belongs to an earlier one, whose
        // tags are read from the marker below.
        report.tags.clear();
        // A known signal implies that parsed is an object, which the lookups by key rely on.
        if (signal && parsed.contains("time") && parsed["time"].is_number()) {
            report.timestamp = parsed["time"].get<double>();
        } else {
            std::error_code error;
            // Without a recorded time, the marker's last write stands in for the moment of the
            // crash. If that cannot be read either, the current time from makeReport() remains.
            const auto written = std::filesystem::last_write_time(marker, error);
            if (!error) {
                report.timestamp = std::chrono::duration<double>(
                                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                                       .count();
            }
        }
        if (signal && parsed.contains("tags") && parsed["tags"].is_object()) {
            for (const auto& [key, value] : parsed["tags"].items()) {
                // A tag that is not a string is skipped, so one bad value does not cost the rest.
                if (value.is_string()) report.tags[key] = value.get<std::string>();
            }
        }
        return report;
    }

    // Call with mutex held. The tags are turned into text here, ahead of any signal, so every
    // change to them has to be followed by this call.
    void publishScope() {
        if (ownsSignalHandlers) crashreporting::setFatalSignalScope(tagsText(tags));
    }

    void runWatchdog(double timeout) {
        auto hang = std::make_shared<Hang>(timeout);
        // Four ticks per timeout within fixed bounds: 2.0 s gives 0.5 s, 0.2 s gives 0.05 s. A
        // hang is noticed at the first tick after the timeout, so up to about one interval late.
        const auto interval = std::chrono::duration<double>(std::clamp(timeout / 4, 0.01, 0.5));
        std::unique_lock lock(watchdogMutex);
        while (!stopWatchdog) {
            // The wait releases watchdogMutex, which lets close() set the flag. A spurious wake-up
            // merely causes an early tick.
            watchdogWake.wait_for(lock, interval);
            if (stopWatchdog) break;
            const double now = monotonicSeconds();
            AppHangDetector::Action action;
            double stall;
            {
                std::lock_guard hangLock(hang->mutex);
                action = hang->detector.tick(now);
                // Read under the same lock as the tick; otherwise an answer arriving in between
                // would turn the reported duration into 0.
                stall = hang->detector.stallDuration(now);
            }
            if (action == AppHangDetector::Action::sendPing) {
                // The ping captures only the detector, not State, so a blocked main queue does not
                // keep the reporter's state alive.
                mainQueue->post([hang] {
                    std::lock_guard hangLock(hang->mutex);
                    hang->detector.pingAnswered();
                });
            } else if (action == AppHangDetector::Action::reportHang) {
                // A stall of 2.25 s reads as "2250 ms"; the hang may still be going on, hence "at
                // least".
                const std::string text =
                    "App hanging for at least " + std::to_string(static_cast<long long>(stall * 1000)) + " ms.";
                CrashReport report = makeReport("error", "AppHang", text);
                report.message = text;
                perform([self = shared_from_this(), report = std::move(report)]() mutable {
                    self->keep(std::move(report));
                    self->sendNext();
                });
            }
        }
    }
};

FileQueueCrashReporter::FileQueueCrashReporter(std::filesystem::path folder, std::shared_ptr<HTTPClient> http,
                                               MainQueue* mainQueue)
    : state_(std::make_shared<State>(std::move(folder), std::move(http), mainQueue)) {}

// Steps already queued hold State themselves and may still run after this returns.
FileQueueCrashReporter::~FileQueueCrashReporter() { close(); }

std::filesystem::path FileQueueCrashReporter::defaultFolder(const Environment& environment) {
    return directories::applicationSupport(environment) / "CrashReports";
}

const std::filesystem::path& FileQueueCrashReporter::folder() const { return state_->folder; }

bool FileQueueCrashReporter::start(CrashReporterOptions options) {
    options.destination = ascii::trimmed(options.destination);
    if (!isAllowedDestination(options.destination)) return false;
    try {
        // The chmod that follows also narrows a folder that already existed with wider
        // permissions.
        filesystem::createDirectories(state_->folder, privateFolderMode);
        ::chmod(state_->folder.c_str(), 0700);
    } catch (const std::exception&) {
        return false;
    }
    // Both values are read here because options is moved into State below.
    const bool trackHangs = options.enableAppHangTracking && state_->mainQueue != nullptr;
    const double hangTimeout = options.appHangTimeoutSeconds;
    {
        std::lock_guard lock(state_->mutex);
        // Starting a running reporter succeeds but ignores the new options.
        if (state_->enabled) return true;
        state_->options = std::move(options);
        state_->enabled = true;
    }
    state_->takeOverCrashMarker();
    {
        std::lock_guard lock(state_->mutex);
        state_->ownsSignalHandlers = crashreporting::installFatalSignalHandlers((state_->folder / markerName).string());
        // Needs ownsSignalHandlers to be set first; it hands over tags that were set before the
        // start.
        state_->publishScope();
    }
    if (trackHangs) {
        {
            std::lock_guard lock(state_->watchdogMutex);
            // An earlier close() left the flag true, which would end the new thread at once.
            state_->stopWatchdog = false;
        }
        state_->watchdog = std::thread([state = state_, hangTimeout] { state->runWatchdog(hangTimeout); });
    }
    state_->debug("started");
    // Markers are turned into reports before the first send, so a crash of the last run can go out
    // in this round.
    state_->perform([state = state_] {
        state->reportCollectedMarkers();
        state->sendNext();
    });
    return true;
}

void FileQueueCrashReporter::close() {
    {
        std::lock_guard lock(state_->mutex);
        // Makes a second close() do nothing, including the one from the destructor.
        if (!state_->enabled) return;
        state_->enabled = false;
        if (state_->ownsSignalHandlers) crashreporting::uninstallFatalSignalHandlers();
        state_->ownsSignalHandlers = false;
    }
    {
        // Setting the flag under watchdogMutex means the watchdog either sees it before waiting or
        // is already waiting for the notification, so the wake-up cannot be lost.
        std::lock_guard lock(state_->watchdogMutex);
        state_->stopWatchdog = true;
    }
    state_->watchdogWake.notify_all();
    // Joined with neither lock held, because the thread needs both to finish its current round.
    if (state_->watchdog.joinable()) state_->watchdog.join();
}

bool FileQueueCrashReporter::isEnabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->enabled;
}

void FileQueueCrashReporter::clearScope() {
    std::lock_guard lock(state_->mutex);
    state_->tags.clear();
    state_->publishScope();
}

void FileQueueCrashReporter::setTag(const std::string& key, const std::string& value) {
    std::lock_guard lock(state_->mutex);
    // Tags are accepted while the reporter is not started and apply from the next start.
    state_->tags[key] = value;
    state_->publishScope();
}

void FileQueueCrashReporter::captureError(const PlatformError& error) {
    if (!isEnabled()) return;
    // Built on the calling thread, so the time and tags are those of the capture and not of the
    // moment the queue reaches it.
    CrashReport report = state_->makeReport("error", error.domain(), "code " + std::to_string(error.code()));
    report.error = error;
    state_->perform([state = state_, report = std::move(report)]() mutable {
        state->keep(std::move(report));
        state->sendNext();
    });
}

void FileQueueCrashReporter::flush() {
    std::unique_lock lock(state_->mutex);
    // Must not be called from a queued step, the before-send filter included: that step is itself
    // counted, so the wait would never end.
    state_->idle.wait(lock, [this] { return state_->outstanding == 0; });
}

std::vector<std::filesystem::path> FileQueueCrashReporter::queuedReports() const { return state_->queued(); }

namespace {
std::mutex reporterMutex;
std::shared_ptr<CrashReporter> processReporter;
} // namespace

std::shared_ptr<CrashReporter> crashReporter() {
    std::lock_guard lock(reporterMutex);
    // Created on first use, so a reporter installed earlier prevents the default one from being
    // made.
    if (!processReporter) processReporter = std::make_shared<FileQueueCrashReporter>();
    return processReporter;
}

void setCrashReporter(std::shared_ptr<CrashReporter> reporter) {
    std::lock_guard lock(reporterMutex);
    // Passing null makes the next crashReporter() call create a default reporter; callers holding
    // the previous one keep it alive.
    processReporter = std::move(reporter);
}

} // namespace kestrova
