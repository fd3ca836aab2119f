// The shell's two duties outside any user action, both only while a control plane is configured: the loop that
// keeps the recogniser's temporary credentials fresh, and the debounced upload of queued analytics events. Main
// thread only; the tasks run on the main io_context and end at their next step once this object is gone.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialCoordinator.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Network/HTTPClient.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/Runtime/TaskSleeper.h"

namespace kestrova {

class BackgroundSchedules {
public:
    static constexpr double refreshLeadTime = 600;
    static constexpr double minimumWait = 60;
    static constexpr double waitWithoutExpiry = 3000;
    static constexpr double retryWaitAfterFailure = 60;
    static constexpr double uploadDelay = 2;

    // The coordinator and whether its requester has a control plane to ask.
    struct CredentialSource {
        std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator;
        bool hasControlPlane = false;
    };

    struct Dependencies {
        boost::asio::io_context& context;
        TaskSleeper& sleeper;
        const Clock& clock;
        std::shared_ptr<KestrovaControlPlaneTokenProvider> controlPlaneTokenProvider;
        // Builds the coordinator on first use (the delegate's lazy property).
        std::function<CredentialSource()> asrCredentialCoordinator;
        std::shared_ptr<UserDefaults> defaults;
        // None: the analytics queue's default file.
        std::optional<std::filesystem::path> analyticsQueueFile;
        std::shared_ptr<HTTPClient> session;
        std::shared_ptr<ConsoleSink> console;
    };

    explicit BackgroundSchedules(Dependencies dependencies);
    ~BackgroundSchedules();
    BackgroundSchedules(const BackgroundSchedules&) = delete;
    BackgroundSchedules& operator=(const BackgroundSchedules&) = delete;

    // Replaces a running loop; nothing runs without a control plane.
    void scheduleASRCredentialRefresh();
    // Debounce: cancels a waiting upload and waits 2 s again. Nothing without a control plane or while analytics is
    // off (an upload already waiting is left to run).
    void scheduleAnalyticsUpload();
    // Quitting: cancels the loop and forgets it.
    void cancelASRCredentialRefresh();

    // How long the loop sleeps after a success: until 600 s before expiry, never less than 60 s; 3000 s without an
    // expiry date.
    static double waitAfterSuccess(const TencentCloudASRCredentials& credentials, WallTime now);

    const std::optional<TaskHandle>& asrCredentialRefreshTask() const { return asrCredentialRefreshTask_; }
    const std::optional<TaskHandle>& analyticsUploadTask() const { return analyticsUploadTask_; }

private:
    static Task<void> refreshLoop(std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator,
                                  std::weak_ptr<int> alive, Dependencies* dependencies);
    static Task<void> uploadAfterDelay(KestrovaControlPlaneConfiguration configuration, std::weak_ptr<int> alive,
                                       Dependencies* dependencies);

    Dependencies dependencies_;
    std::optional<TaskHandle> asrCredentialRefreshTask_;
    std::optional<TaskHandle> analyticsUploadTask_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace kestrova
