/*
 * Chooses between local keys, stored temporary credentials and a new control-plane request, and
 * lets concurrent callers share that request. ensureValidCredentials() hops onto the strand, where
 * the in-flight slot is read and written without a lock. The caller that finds the slot empty
 * starts the request, saves the result and clears the slot; the others only wait for the outcome.
 * credentialsForTranscription() stays off the strand and works from the configuration, the store
 * and the clock alone.
 */
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialCoordinator.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "KestrovaCore/Recognition/TencentCloudASRCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"

namespace kestrova {
namespace asio = boost::asio;

namespace {

// The margin is in seconds and decides how eager a caller is. With 300 s left, credentials fail
// the refresh margin of 600 and are replaced, yet pass the transcription margin of 60, so a
// dictation can still start with them.
bool usable(const std::optional<TencentCloudASRCredentials>& credentials, const Clock& clock, double margin) {
    return credentials && credentials->isTemporary() && credentials->isValid(clock.now(), margin);
}

// The one running control-plane request; every caller that arrives meanwhile waits on its timer, which is
// cancelled when the request ends. Touched only on the coordinator's strand.
struct InFlightRequest {
    // The expiry lies at the end of time, so in practice only cancel() wakes the waiters.
    explicit InFlightRequest(const asio::strand<asio::any_io_executor>& strand)
        : done(strand, asio::steady_timer::time_point::max()) {}

    asio::steady_timer done;
    bool finished = false;
    std::optional<TencentCloudASRCredentials> result;
    std::exception_ptr error;
};

asio::awaitable<TencentCloudASRCredentials> waitFor(std::shared_ptr<InFlightRequest> request) {
    // Cancelling a timer wakes only the waits already pending, so a caller that comes after the
    // end must skip the wait or it would hang. The wake-up arrives as an error code, which is
    // redirected because it would otherwise be thrown as a failure.
    if (!request->finished) {
        boost::system::error_code ignored;
        co_await request->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (request->error) std::rethrow_exception(request->error);
    co_return *request->result;
}

} // namespace

// Shared with the running coroutines, so a refresh can outlast the coordinator. The clock is only
// referenced and must outlive both.
struct KestrovaASRSessionCredentialCoordinator::State {
    State(std::shared_ptr<KestrovaASRSessionRequesting> r, std::shared_ptr<KestrovaASRSessionCredentialStoring> s,
          asio::any_io_executor executor, LocalCredentialLoader loader, const Clock& c)
        : requester(std::move(r)),
          store(std::move(s)),
          strand(asio::make_strand(std::move(executor))),
          localCredentialLoader(std::move(loader)),
          clock(c) {}

    std::shared_ptr<KestrovaASRSessionRequesting> requester;
    std::shared_ptr<KestrovaASRSessionCredentialStoring> store;
    asio::strand<asio::any_io_executor> strand;
    LocalCredentialLoader localCredentialLoader;
    const Clock& clock;
    std::shared_ptr<InFlightRequest> inFlightRequest;
};

KestrovaASRSessionCredentialCoordinator::LocalCredentialLoader
KestrovaASRSessionCredentialCoordinator::defaultLocalCredentialLoader() {
    return [] {
        const Environment environment = processEnvironment();
        return TencentCloudASRCredentialStore::load(environment, TencentCloudASRCredentialStore::defaultFileURL(environment),
                                                    TencentCloudASRCredentialStore::defaultBundledFileURL(environment));
    };
}

KestrovaASRSessionCredentialCoordinator::KestrovaASRSessionCredentialCoordinator(
    std::shared_ptr<KestrovaASRSessionRequesting> requester, std::shared_ptr<KestrovaASRSessionCredentialStoring> store,
    asio::any_io_executor executor, LocalCredentialLoader localCredentialLoader, const Clock& clock)
    : state_(std::make_shared<State>(std::move(requester), std::move(store), std::move(executor),
                                     std::move(localCredentialLoader), clock)) {}

KestrovaASRSessionCredentialCoordinator::~KestrovaASRSessionCredentialCoordinator() = default;

asio::awaitable<TencentCloudASRCredentials> KestrovaASRSessionCredentialCoordinator::ensureValidCredentials(
    bool forceRefresh) {
    std::shared_ptr<State> state = state_;
    TencentCloudASRCredentials credentials =
        co_await asio::co_spawn(state->strand, ensureOnStrand(state, forceRefresh), asio::use_awaitable);
    co_return credentials;
}

asio::awaitable<TencentCloudASRCredentials> KestrovaASRSessionCredentialCoordinator::ensureOnStrand(
    std::shared_ptr<State> state, bool forceRefresh) {
    // A caller that goes away must not leave a finished request behind as the running one.
    auto ignoreCancellation = [](asio::cancellation_type) { return asio::cancellation_type::none; };
    co_await asio::this_coro::reset_cancellation_state(ignoreCancellation);

    // Without a control plane neither the store nor the in-flight slot is touched, and
    // forceRefresh has no effect.
    if (!state->requester->controlPlaneConfiguration()) co_return state->localCredentialLoader();

    if (!forceRefresh) {
        auto stored = state->store->load();
        if (usable(stored, state->clock, KestrovaASRSessionCredentialCoordinator::refreshMargin)) co_return *stored;
    }

    // Forced callers join a running request too. No suspension lies between finding the slot empty
    // and filling it below, so two callers on the strand cannot both start a request.
    if (auto running = state->inFlightRequest) {
        TencentCloudASRCredentials shared = co_await waitFor(running);
        co_return shared;
    }

    auto request = std::make_shared<InFlightRequest>(state->strand);
    state->inFlightRequest = request;
    // Runs on the strand through the bound executor. On failure the credentials argument holds no
    // real result and is dropped; the outcome is stored before the waiters are woken, since they
    // read it at once.
    auto finish = [request](std::exception_ptr error, TencentCloudASRCredentials credentials) {
        if (error) {
            request->error = error;
        } else {
            request->result = std::move(credentials);
        }
        request->finished = true;
        request->done.cancel();
    };
    asio::co_spawn(state->strand, state->requester->requestTemporaryCredentials(),
                   asio::bind_executor(state->strand, std::move(finish)));

    std::exception_ptr failure;
    std::optional<TencentCloudASRCredentials> fetched;
    // The exception is held back so that the slot is cleared on failure as well; otherwise later
    // callers would keep receiving the same old error. Only this caller saves, so a failed save
    // reaches it and not the callers sharing the request.
    try {
        fetched = co_await waitFor(request);
        state->store->save(*fetched);
    } catch (...) {
        failure = std::current_exception();
    }
    state->inFlightRequest.reset();
    if (failure) std::rethrow_exception(failure);
    co_return *fetched;
}

// Runs on the calling thread, so it must leave inFlightRequest alone, which belongs to the strand.
TencentCloudASRCredentials KestrovaASRSessionCredentialCoordinator::credentialsForTranscription() const {
    if (!state_->requester->controlPlaneConfiguration()) return state_->localCredentialLoader();
    auto stored = state_->store->load();
    if (usable(stored, state_->clock, transcriptionMargin)) return *stored;
    throw KestrovaASRSessionError::noUsableCredentials();
}

} // namespace kestrova
