// Hands out recogniser credentials: without a control plane the local long-term keys; with one, the stored
// temporary credentials or fresh ones from the control plane. Refreshes run one at a time on the coordinator's own
// strand, and callers arriving while a request runs share that one request. A dictation start uses
// credentialsForTranscription(), which never waits for the network.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStoring.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionRequesting.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

class KestrovaASRSessionCredentialCoordinator {
public:
    // Synchronous and throwing; may be called from any thread.
    using LocalCredentialLoader = std::function<TencentCloudASRCredentials()>;

    // Stored credentials with more than this much life are kept by a refresh that is not forced.
    static constexpr double refreshMargin = 600.0;
    // What a dictation may still use.
    static constexpr double transcriptionMargin = 60.0;

    // The local key store over the process environment, its user file and its resource copy.
    static LocalCredentialLoader defaultLocalCredentialLoader();

    // `executor` carries the coordinator's strand (the main queue's io_context or a thread pool).
    KestrovaASRSessionCredentialCoordinator(std::shared_ptr<KestrovaASRSessionRequesting> requester,
                                            std::shared_ptr<KestrovaASRSessionCredentialStoring> store,
                                            boost::asio::any_io_executor executor,
                                            LocalCredentialLoader localCredentialLoader = defaultLocalCredentialLoader(),
                                            const Clock& clock = systemClock());
    ~KestrovaASRSessionCredentialCoordinator();
    KestrovaASRSessionCredentialCoordinator(const KestrovaASRSessionCredentialCoordinator&) = delete;
    KestrovaASRSessionCredentialCoordinator& operator=(const KestrovaASRSessionCredentialCoordinator&) = delete;

    // Credentials fit to keep. Throws what the local loader, the requester or the store's save throws. Once a
    // request has started, cancelling the caller does not abandon it: the caller resumes when it ends.
    boost::asio::awaitable<TencentCloudASRCredentials> ensureValidCredentials(bool forceRefresh);

    // Without a control plane the local keys; else stored temporary credentials with more than 60 s of life;
    // else KestrovaASRSessionError::noUsableCredentials. Never touches the network or waits for a refresh.
    TencentCloudASRCredentials credentialsForTranscription() const;

private:
    struct State;
    static boost::asio::awaitable<TencentCloudASRCredentials> ensureOnStrand(std::shared_ptr<State> state,
                                                                            bool forceRefresh);
    std::shared_ptr<State> state_;
};

} // namespace kestrova
