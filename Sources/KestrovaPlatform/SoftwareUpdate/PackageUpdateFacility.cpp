/*
 * Carries a user-requested update from the feed to an installed package as a chain of steps on one
 * shared State. startCheck fetches the feed and finishCheck keeps the chosen item in found;
 * showStandardUpdateFound then opens a window for that item, whose install callback leads through
 * install, downloaded, verified and installed. Results from the network, the worker thread and the
 * installer are posted to the main queue, where a weak pointer to State is locked before the next
 * step runs. The members check, window and download mark the active stage and turn overlapping
 * requests away. Errors up to verified end in failInstall, while an installer's refusal is shown
 * in the window.
 */
#include "KestrovaPlatform/SoftwareUpdate/PackageUpdateFacility.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/SoftwareUpdate/UpdateFeed.h"
#include "KestrovaPlatform/SoftwareUpdate/UpdateSignature.h"

namespace kestrova {
namespace {

constexpr const char* windowTitle = "Software Update";

// Words for a request that did not succeed: the transport error's own text, or for an answer with
// an unwanted status something like "HTTP status 404".
std::string describe(const HTTPOutcome& outcome) {
    if (const auto* error = std::get_if<URLError>(&outcome)) return error->what();
    return "HTTP status " + std::to_string(std::get<HTTPResponse>(outcome).statusCode);
}

} // namespace

// Shared by the facility, its updater and the work they start; the work holds it weakly, so a result that comes
// back after the updater is gone finds nothing to report to.
struct PackageUpdateFacility::State : std::enable_shared_from_this<PackageUpdateFacility::State> {
    explicit State(Options o) : options(std::move(o)) {}

    Options options;
    // Borrowed from the caller of makeUpdater and null once the updater is destroyed, so steps
    // that may run later test it first.
    SoftwareUpdateUserDriver* driver = nullptr;
    SoftwareUpdaterDelegate* delegate = nullptr;
    // Set while a feed request is outstanding. The pointer also identifies the request: a result
    // counts only if its own cancellation object is still the one stored here.
    std::shared_ptr<Cancellation> check;
    // The release last offered to the driver. It stays after its window closes, so the same item
    // can be shown again until a later check replaces it.
    std::optional<UpdateFeedItem> found;
    // Set from showFound until the user dismisses the window, the update fails or the updater
    // goes. While it is set, startCheck refuses to begin.
    std::shared_ptr<UpdateFoundWindow> window;
    // Set from the Install press through download, verification and installation, not just while
    // bytes arrive; this is what makes a second press do nothing.
    std::shared_ptr<Cancellation> download;

    std::mutex workersMutex;
    std::vector<std::thread> workers;

    // Takes the threads out under the lock and joins them after releasing it, so the mutex is not
    // held for as long as a verification or a write takes. Destroying a std::thread that is still
    // joinable would terminate the program.
    void joinWorkers() {
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(workersMutex);
            finished.swap(workers);
        }
        for (std::thread& worker : finished) {
            if (worker.joinable()) worker.join();
        }
    }

    void reportError(const std::string& error) {
        if (driver) driver->showUpdaterError(error, [] {});
    }

    void startCheck();
    void finishCheck(HTTPOutcome outcome);
    void showFound(std::function<void(bool)> reply);
    void install(UpdateFeedItem item, std::function<void(bool)> reply);
    void downloaded(UpdateFeedItem item, HTTPOutcome outcome, std::function<void(bool)> reply);
    void verified(UpdateFeedItem item, std::optional<std::string> error, std::filesystem::path file,
                  std::function<void(bool)> reply);
    void installed(UpdateFeedItem item, PackageInstallOutcome outcome, std::filesystem::path file,
                   std::function<void(bool)> reply);
    void failInstall(const std::string& error, const std::function<void(bool)>& reply);
};

namespace {

class PackageUpdater final : public SoftwareUpdater {
public:
    explicit PackageUpdater(std::shared_ptr<PackageUpdateFacility::State> state) : state_(std::move(state)) {}
    // Cancels what is running and closes the window before dropping the borrowed driver and
    // delegate. State may live on in the facility, and a result already waiting in the main queue
    // then finds a cancelled request or no window and stops.
    ~PackageUpdater() override {
        if (state_->check) state_->check->cancel();
        if (state_->download) state_->download->cancel();
        if (state_->window) state_->window->close();
        state_->window.reset();
        state_->driver = nullptr;
        state_->delegate = nullptr;
    }

    // Tests everything the later steps take for granted. startCheck, showFound and verified
    // dereference http, windows and installer without a check of their own, so start must have
    // succeeded before checkForUpdates is called.
    void start() override {
        if (!state_->delegate || !state_->delegate->feedURLString()) {
            throw SoftwareUpdateError("No update feed is configured.");
        }
        if (!updateSignature::parsePublicKey(state_->options.publicKeyText)) {
            throw SoftwareUpdateError("No key to verify updates with is installed.");
        }
        if (!state_->options.http || !state_->options.windows || !state_->options.installer) {
            throw SoftwareUpdateError("Software updates are not available.");
        }
    }

    void checkForUpdates() override { state_->startCheck(); }

private:
    std::shared_ptr<PackageUpdateFacility::State> state_;
};

} // namespace

void PackageUpdateFacility::State::startCheck() {
    // One check or installation at a time; a second request while one runs is ignored.
    if (!driver || !delegate || check || window) return;
    const std::optional<std::string> feed = delegate->feedURLString();
    const std::optional<URL> url = feed ? URL::parse(*feed) : std::nullopt;
    // Nothing has been stored in check yet, so a bad URL leaves the next request free to run.
    if (!url) {
        reportError("the feed URL is not a URL");
        return;
    }
    auto cancellation = std::make_shared<Cancellation>();
    check = cancellation;
    std::weak_ptr<State> weak = weak_from_this();
    // The driver may keep this callback longer than the check lasts. Comparing the pointers stops
    // a late cancel from clearing the entry of a newer check.
    driver->showUserInitiatedUpdateCheck([weak, cancellation] {
        cancellation->cancel();
        if (auto state = weak.lock(); state && state->check == cancellation) state->check.reset();
    });
    HTTPRequest request(*url);
    request.headers = {{"Accept", "application/rss+xml, application/xml, text/xml"}};
    request.timeoutSeconds = options.feedTimeoutSeconds;
    // The same limit UpdateFeed::parse applies, so an oversized feed is already stopped during the
    // transfer.
    request.responseBodyLimitBytes = UpdateFeed::maximumSize;
    options.http->start(
        std::move(request),
        [weak, cancellation, &queue = options.mainQueue](HTTPOutcome outcome) {
            queue.post([weak, cancellation, outcome = std::move(outcome)]() mutable {
                auto state = weak.lock();
                // A cancel can come between the post and this moment, so the request is examined
                // again here on the main queue.
                if (!state || cancellation->isCancelled() || state->check != cancellation) return;
                // Cleared before reporting, so that a driver that asks for another check from
                // inside its callback is not ignored.
                state->check.reset();
                state->finishCheck(std::move(outcome));
            });
        },
        cancellation);
}

void PackageUpdateFacility::State::finishCheck(HTTPOutcome outcome) {
    const auto* response = std::get_if<HTTPResponse>(&outcome);
    if (!response || !response->isSuccess()) {
        reportError("the update feed could not be fetched: " + describe(outcome));
        return;
    }
    std::optional<UpdateFeedItem> newest;
    try {
        // Both calls sit in the try block because parse throws UpdateFeedError for a document it
        // refuses; the error's text goes to the driver as it is.
        newest = UpdateFeed::newestApplicableItem(UpdateFeed::parse(response->body), options.runningVersion);
    } catch (const UpdateFeedError& error) {
        reportError(error.what());
        return;
    }
    if (!newest) {
        if (driver) driver->showUpdateNotFound("no newer version", [] {});
        return;
    }
    // Stored before the driver hears of it, since the driver may call showStandardUpdateFound at
    // once and that compares its item with found.
    found = newest;
    if (driver) driver->showUpdateFound(SoftwareUpdateItem{newest->shortVersion, newest->version}, [](bool) {});
}

// Opens the window for the found release. The reply gets false at once when there is nothing to
// show or a window is already open; otherwise it travels with the button callbacks and is answered
// when the update ends or is put off.
void PackageUpdateFacility::State::showFound(std::function<void(bool)> reply) {
    if (!found || window) {
        if (reply) reply(false);
        return;
    }
    const UpdateFeedItem item = *found;
    UpdateFoundContent content;
    content.title = windowTitle;
    content.heading = "Kestrova " + item.shortVersion + " is available. You have " + options.runningVersion + ".";
    // The description wins over the link; with neither, the notes stay empty.
    content.releaseNotes = !item.description.empty() ? item.description
                           : !item.releaseNotesLink.empty() ? "Release notes: " + item.releaseNotesLink
                                                            : "";
    content.installTitle = "Install";
    content.laterTitle = "Later";
    // State holds the window, and the window is given these callbacks, so a strong pointer in them
    // could keep both alive for good.
    std::weak_ptr<State> weak = weak_from_this();
    content.onInstall = [weak, item, reply] {
        if (auto state = weak.lock()) state->install(item, reply);
    };
    // Also serves as the way out of a running download: cancelling makes the queued outcome stop,
    // and the missing window stops a verification or installation result that arrives later.
    content.onLater = [weak, reply] {
        if (auto state = weak.lock()) {
            if (state->download) state->download->cancel();
            state->download.reset();
            if (state->window) state->window->close();
            state->window.reset();
        }
        // Outside the lock test, so the caller gets its answer even when State no longer exists.
        if (reply) reply(false);
    };
    window = options.windows->show(std::move(content));
}

// Starts the download for the item the window was opened with. The enclosure is dereferenced
// without a test because found comes from newestApplicableItem, which skips items without one.
void PackageUpdateFacility::State::install(UpdateFeedItem item, std::function<void(bool)> reply) {
    if (!window || download) return;
    const std::optional<URL> url = URL::parse(item.enclosure->url);
    if (!url) {
        failInstall("the package URL is not a URL", reply);
        return;
    }
    const std::uint64_t length = item.enclosure->length;
    const std::string status = "Downloading Kestrova " + item.shortVersion + "…";
    window->showProgress(status, 0);
    auto cancellation = std::make_shared<Cancellation>();
    download = cancellation;
    std::weak_ptr<State> weak = weak_from_this();
    MainQueue& queue = options.mainQueue;

    HTTPRequest request(*url);
    request.timeoutSeconds = options.downloadTimeoutSeconds;
    // The package is exactly as long as the feed says: anything longer is refused while it arrives.
    request.responseBodyLimitBytes = static_cast<std::size_t>(length);
    // Progress goes to the window at most once per percent.
    auto lastPercent = std::make_shared<std::atomic<int>>(0);
    // Runs wherever the client reports progress, hence the atomic and the post to the main queue.
    // The division relies on a length above zero, which newestApplicableItem demands. With a
    // length of 2000, 30 bytes give 1 percent and post the fraction 0.015; at 39 bytes it is still
    // 1 percent and nothing is posted.
    request.onBodyProgress = [weak, &queue, length, lastPercent, status](std::size_t received) {
        const int percent = static_cast<int>(received * 100 / length);
        if (percent <= lastPercent->load()) return;
        lastPercent->store(percent);
        queue.post([weak, status, fraction = static_cast<double>(received) / static_cast<double>(length)] {
            auto state = weak.lock();
            if (state && state->window) state->window->showProgress(status, fraction);
        });
    };
    options.http->start(
        std::move(request),
        [weak, &queue, item, reply, cancellation](HTTPOutcome outcome) {
            queue.post([weak, item, reply, cancellation, outcome = std::move(outcome)]() mutable {
                auto state = weak.lock();
                // The cancellation test also vouches for the window: the paths that close it
                // during a download cancel the download first, so downloaded can use window
                // without checking it.
                if (!state || cancellation->isCancelled()) return;
                state->downloaded(item, std::move(outcome), reply);
            });
        },
        cancellation);
}

void PackageUpdateFacility::State::downloaded(UpdateFeedItem item, HTTPOutcome outcome,
                                             std::function<void(bool)> reply) {
    auto* response = std::get_if<HTTPResponse>(&outcome);
    if (!response || !response->isSuccess()) {
        failInstall("the package could not be downloaded: " + describe(outcome), reply);
        return;
    }
    // The response limit stops a body that is too long; this catches one that is too short, such
    // as 1000 bytes where the feed announced 1234.
    if (response->body.size() != item.enclosure->length) {
        failInstall("the package is " + std::to_string(response->body.size()) + " bytes, not the " +
                        std::to_string(item.enclosure->length) + " the feed announced",
                    reply);
        return;
    }
    window->showProgress("Verifying Kestrova " + item.shortVersion + "…", 1.0);
    // Verifying and writing take time with a large package: a worker does both, and only a verified package is
    // ever written, so a refused download leaves no file behind.
    const std::filesystem::path file = options.downloadFolder / PackageUpdateFacility::downloadFileName(item.version);
    std::weak_ptr<State> weak = weak_from_this();
    MainQueue& queue = options.mainQueue;
    // The key text and the file path are copied here, on the main queue, so the worker reads
    // nothing from State while other steps may be changing it.
    const std::string keyText = options.publicKeyText;
    std::lock_guard lock(workersMutex);
    // The body is moved into the thread, which avoids a second copy of a large package. The thread
    // stays in workers after it finishes, until joinWorkers collects it.
    workers.emplace_back([weak, &queue, item, reply, file, keyText, body = std::move(response->body)] {
        std::optional<std::string> error;
        const auto key = updateSignature::parsePublicKey(keyText);
        if (!key || !updateSignature::verify(body, item.enclosure->edSignature, *key)) {
            error = "the package's signature does not match the publisher's key";
        } else {
            try {
                filesystem::createDirectories(file.parent_path(), std::filesystem::perms(0700));
                filesystem::writeFileAtomically(file, body, std::filesystem::perms(0644));
            } catch (const std::exception& failure) {
                error = std::string("the package could not be saved: ") + failure.what();
                // The overload with an error code does not throw, so a failed removal cannot
                // replace the message about the failed save.
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
        }
        queue.post([weak, item, error, file, reply] {
            if (auto state = weak.lock()) state->verified(item, error, file, reply);
        });
    });
}

void PackageUpdateFacility::State::verified(UpdateFeedItem item, std::optional<std::string> error,
                                           std::filesystem::path file, std::function<void(bool)> reply) {
    // Later was pressed or the updater went away during verification. No reply is due here, as the
    // Later callback has given it.
    if (!window) return;
    if (error) {
        failInstall(*error, reply);
        return;
    }
    window->showProgress("Installing Kestrova " + item.shortVersion + "…", 1.0);
    std::weak_ptr<State> weak = weak_from_this();
    MainQueue& queue = options.mainQueue;
    // The file path travels along because installed names it in the window if the user has to
    // install the package by hand.
    options.installer->install(file, [weak, &queue, item, file, reply](PackageInstallOutcome outcome) {
        queue.post([weak, item, file, reply, outcome = std::move(outcome)] {
            if (auto state = weak.lock()) state->installed(item, outcome, file, reply);
        });
    });
}

// Last step of the chain. The window stays open with the outcome in it, and is forgotten when the
// user presses a button there.
void PackageUpdateFacility::State::installed(UpdateFeedItem item, PackageInstallOutcome outcome,
                                            std::filesystem::path file, std::function<void(bool)> reply) {
    download.reset();
    if (!window) return;
    // A second owner keeps the window object alive if a button callback resets State's pointer
    // while showOutcome is still running.
    std::shared_ptr<UpdateFoundWindow> shown = window;
    std::weak_ptr<State> weak = weak_from_this();
    auto forget = [weak] {
        if (auto state = weak.lock()) state->window.reset();
    };
    if (outcome.kind == PackageInstallOutcome::Kind::installed) {
        std::vector<std::string> buttons{"Later"};
        // Restart goes in front, at index 0. Without a relaunch function Later is the sole button
        // and has index 0 itself, which is why the handler tests relaunch as well as the index.
        if (options.relaunch) buttons.insert(buttons.begin(), "Restart Kestrova");
        std::function<void()> relaunch = options.relaunch;
        shown->showOutcome("Kestrova " + item.shortVersion + " is installed. Restart Kestrova to use it.", buttons,
                           [forget, relaunch](int index) {
                               forget();
                               if (relaunch && index == 0) relaunch();
                           });
        if (reply) reply(true);
        return;
    }
    // An installer that did not answer and one that refused get different words, but both leave
    // the verified file in place for the command shown below.
    const std::string reason = outcome.kind == PackageInstallOutcome::Kind::unavailable
                                   ? "No software installer answered"
                                   : "The software installer did not install it (" + outcome.detail + ")";
    shown->showOutcome(reason + ". The verified package is saved at\n" + file.string() +
                           "\nTo install it, run:\nsudo apt install " + file.string(),
                       {"OK"}, [forget](int) { forget(); });
    if (reply) reply(false);
}

// Common end for errors before the installer is called. The download and window entries are
// cleared before the driver is told, so a new check started from its error callback is accepted.
void PackageUpdateFacility::State::failInstall(const std::string& error, const std::function<void(bool)>& reply) {
    download.reset();
    if (window) window->close();
    window.reset();
    reportError(error);
    if (reply) reply(false);
}

// The version "1:0.2.0-1" gives "kestrova_1_0.2.0-1.deb".
std::string PackageUpdateFacility::downloadFileName(const std::string& version) {
    // An epoch's colon has no place in a file name that a shell command shows; dpkg reads the version inside.
    std::string name = "kestrova_";
    for (char c : version) name += c == ':' ? '_' : c;
    return name + ".deb";
}

PackageUpdateFacility::PackageUpdateFacility(Options options)
    : state_(std::make_shared<State>(std::move(options))) {}

// Waits for running verifications and writes, because the workers post to a main queue they hold
// by reference. This can block for as long as a large package takes.
PackageUpdateFacility::~PackageUpdateFacility() { state_->joinWorkers(); }

// Keeps plain pointers to both arguments, so they must outlive the updater. State has room for one
// pair, and another call replaces it for updaters made earlier too.
std::unique_ptr<SoftwareUpdater> PackageUpdateFacility::makeUpdater(SoftwareUpdateUserDriver& userDriver,
                                                                    SoftwareUpdaterDelegate& delegate) {
    state_->driver = &userDriver;
    state_->delegate = &delegate;
    return std::make_unique<PackageUpdater>(state_);
}

void PackageUpdateFacility::showStandardUpdateFound(const SoftwareUpdateItem& item,
                                                    std::function<void(bool install)> reply) {
    // The driver hands back just the names of a release; the version ties them to the full item
    // with its enclosure. An item from an older check no longer matches and is answered with
    // false.
    if (!state_->found || state_->found->version != item.version) {
        if (reply) reply(false);
        return;
    }
    state_->showFound(std::move(reply));
}

} // namespace kestrova
