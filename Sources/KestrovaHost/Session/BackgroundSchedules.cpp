/*
 * Runs two cancellable coroutines on the main io_context: a loop that renews recogniser
 * credentials ahead of their expiry, and a single delayed analytics upload. Scheduling either one
 * cancels the task it replaces, and the destructor cancels both. The coroutines are static and get
 * a weak lifetime token with a plain pointer to the dependencies, so after each suspension they
 * must test the token before using that pointer. Failures stay inside: the loop logs them and
 * tries again, while the upload gives up until it is scheduled anew.
 */
#include "KestrovaHost/Session/BackgroundSchedules.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <typeinfo>

#include <boost/system/system_error.hpp>

#include "KestrovaHost/Analytics/KestrovaAnalytics.h"
#include "KestrovaHost/Session/Internal/ErrorTypeName.h"

namespace kestrova {

namespace asio = boost::asio;

namespace {

bool isCancellation(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

// Asks for the cancellation state of the coroutine that awaits it. A cancel request may not show
// up as an exception, for example when it was caught on the way, so the loops ask explicitly.
Task<bool> isTaskCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace

BackgroundSchedules::BackgroundSchedules(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// The token goes first, so any step the tasks still take finds it expired and leaves the
// dependencies alone.
BackgroundSchedules::~BackgroundSchedules() {
    lifetime_.reset();
    if (asrCredentialRefreshTask_) asrCredentialRefreshTask_->cancel();
    if (analyticsUploadTask_) analyticsUploadTask_->cancel();
}

// With 7200 s left the wait is 6600 s. With 500 s left, or after expiry, the difference is
// negative and the minimum of 60 s applies, which keeps the loop from spinning on short-lived
// credentials.
double BackgroundSchedules::waitAfterSuccess(const TencentCloudASRCredentials& credentials, WallTime now) {
    if (!credentials.expiresAt) return waitWithoutExpiry;
    const double remaining = std::chrono::duration<double>(*credentials.expiresAt - now).count();
    return std::max(remaining - refreshLeadTime, minimumWait);
}

// The running loop is cancelled before the checks, so losing the control plane also stops the
// refresh.
void BackgroundSchedules::scheduleASRCredentialRefresh() {
    cancelASRCredentialRefresh();
    if (!dependencies_.asrCredentialCoordinator) return;
    CredentialSource source = dependencies_.asrCredentialCoordinator();
    if (!source.coordinator || !source.hasControlPlane) return;
    asrCredentialRefreshTask_ =
        spawnTask(dependencies_.context, refreshLoop(source.coordinator, lifetime_, &dependencies_));
}

void BackgroundSchedules::cancelASRCredentialRefresh() {
    if (asrCredentialRefreshTask_) asrCredentialRefreshTask_->cancel();
    asrCredentialRefreshTask_.reset();
}

// Each round fetches credentials, sleeps for a time taken from their expiry and starts over. The
// coordinator is held by shared pointer and so outlives the schedules object if need be.
Task<void> BackgroundSchedules::refreshLoop(std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator,
                                            std::weak_ptr<int> alive, Dependencies* dependencies) {
    // `dependencies` belongs to the schedules object: it is touched only while `alive` says that object exists.
    if (co_await isTaskCancelled()) co_return;
    TaskSleeper& sleeper = dependencies->sleeper;
    while (true) {
        bool failed = false;
        std::string failure;
        try {
            const TencentCloudASRCredentials credentials = co_await coordinator->ensureValidCredentials(false);
            // The object may have gone during the request, and the next line reads its clock.
            if (alive.expired()) co_return;
            const double wait = waitAfterSuccess(credentials, dependencies->clock.now());
            co_await sleeper.sleep(wait);
        } catch (const boost::system::system_error& error) {
            // A cancelled request or sleep ends the loop at once, without a log line and without
            // touching the dependencies.
            if (isCancellation(error)) co_return;
            failed = true;
            failure = session::errorTypeName(typeid(error));
        } catch (const std::exception& error) {
            failed = true;
            failure = session::errorTypeName(typeid(error));
        } catch (...) {
            failed = true;
            failure = "unknown";
        }
        // The retry wait stands outside the handlers because C++ does not allow co_await inside a
        // catch block; the flag and the error's type name carry the failure here.
        if (failed) {
            if (alive.expired()) co_return;
            dependencies->console->writeOutputLine("[ASRSession] refresh failed: " + failure);
            try {
                co_await sleeper.sleep(retryWaitAfterFailure);
            } catch (const boost::system::system_error&) {
                // Interrupted: the check below ends the loop.
            }
        }
        // Catches a cancel that the retry sleep swallowed; without this test the loop would go on
        // to another request.
        if (alive.expired() || co_await isTaskCancelled()) co_return;
    }
}

// Both conditions are tested before the old task is cancelled, so a call that cannot schedule
// anything does not lose a waiting upload.
void BackgroundSchedules::scheduleAnalyticsUpload() {
    const std::optional<KestrovaControlPlaneConfiguration>& configuration =
        dependencies_.controlPlaneTokenProvider ? dependencies_.controlPlaneTokenProvider->configuration()
                                                : std::nullopt;
    if (!configuration) return;
    if (!dependencies_.defaults->boolForKey(KestrovaAnalytics::consentKey)) return;
    if (analyticsUploadTask_) analyticsUploadTask_->cancel();
    analyticsUploadTask_ = spawnTask(dependencies_.context, uploadAfterDelay(*configuration, lifetime_, &dependencies_));
}

// The configuration is taken by value, since the caller's reference need not last through the
// delay.
Task<void> BackgroundSchedules::uploadAfterDelay(KestrovaControlPlaneConfiguration configuration,
                                                 std::weak_ptr<int> alive, Dependencies* dependencies) {
    try {
        co_await dependencies->sleeper.sleep(uploadDelay);
    } catch (const boost::system::system_error&) {
        co_return; // a newer scheduling replaced this one
    }
    // Last use of the token: from here on the coroutine works on its own copies and no longer
    // needs the schedules object.
    if (alive.expired() || co_await isTaskCancelled()) co_return;
    // Copies: the schedules object may go while the requests run.
    const std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider = dependencies->controlPlaneTokenProvider;
    const std::shared_ptr<UserDefaults> defaults = dependencies->defaults;
    const std::optional<std::filesystem::path> file = dependencies->analyticsQueueFile;
    const std::shared_ptr<HTTPClient> session = dependencies->session;
    std::optional<std::string> token;
    // No retry here: an error or a missing token ends this attempt before anything is sent.
    try {
        token = co_await tokenProvider->accessToken(false);
    } catch (...) {
        co_return;
    }
    if (!token) co_return;
    try {
        co_await KestrovaAnalytics::uploadPending(configuration.baseURL, *token, defaults, file, session);
    } catch (...) {
        // The events stay queued for the next upload.
    }
}

} // namespace kestrova
