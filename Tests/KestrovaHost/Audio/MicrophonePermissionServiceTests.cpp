/*
 * Runs MicrophonePermissionService over a simulated authorization and a URL opener that records
 * requests, so the tests need no real prompt or settings window. Each test keeps its own shared
 * pointer to the simulated side, changes it there and reads the effect through the service.
 * Covered are the status mapping, the delivery of a prompt's answer, and the order in which the
 * two settings addresses are tried.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaHost/Audio/MicrophonePermissionService.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"

namespace kestrova {
namespace {

const std::string kOlderPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
const std::string kNewerPane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone";

TEST(MicrophonePermissionService, MapsThePlatformStatus) {
    struct Case {
        CaptureAuthorizationStatus platform;
        MicrophoneAuthorizationStatus expected;
    };
    // The casts of 7 and -1 give raw values outside the four named ones; they must come out as
    // unknown, not as a decision the user made.
    const Case cases[] = {
        {CaptureAuthorizationStatus::authorized, MicrophoneAuthorizationStatus::authorized},
        {CaptureAuthorizationStatus::denied, MicrophoneAuthorizationStatus::denied},
        {CaptureAuthorizationStatus::notDetermined, MicrophoneAuthorizationStatus::notDetermined},
        {CaptureAuthorizationStatus::restricted, MicrophoneAuthorizationStatus::restricted},
        {static_cast<CaptureAuthorizationStatus>(7), MicrophoneAuthorizationStatus::unknown},
        {static_cast<CaptureAuthorizationStatus>(-1), MicrophoneAuthorizationStatus::unknown},
    };
    auto authorization = std::make_shared<SimulatedMicrophoneAuthorization>();
    MicrophonePermissionService service(authorization, std::make_shared<RecordingWorkspaceURLOpener>());
    // One service, built before the first setStatus, serves all rows, so the status has to be read
    // on each call instead of being kept from construction.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.platform));
        authorization->setStatus(c.platform);
        EXPECT_EQ(service.authorizationStatus(), c.expected);
    }
}

TEST(MicrophonePermissionService, RequestPassesThePlatformAnswerOnThePlatformThread) {
    auto authorization = std::make_shared<SimulatedMicrophoneAuthorization>();
    MicrophonePermissionService service(authorization, std::make_shared<RecordingWorkspaceURLOpener>());
    std::promise<std::pair<bool, std::thread::id>> answered;
    // The callback captures the promise by reference; the blocking get() below keeps the promise
    // alive until the answer has arrived.
    service.requestAccess([&](bool granted) { answered.set_value({granted, std::this_thread::get_id()}); });
    EXPECT_EQ(service.authorizationStatus(), MicrophoneAuthorizationStatus::notDetermined);
    authorization->answerPrompt(false);
    const auto [granted, thread] = answered.get_future().get();
    EXPECT_FALSE(granted);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(service.authorizationStatus(), MicrophoneAuthorizationStatus::denied);
}

TEST(MicrophonePermissionService, OpensTheFirstPaneThatOpens) {
    struct Case {
        const char* name;
        std::vector<std::string> accepted;
        bool opened;
        std::vector<std::string> requested;
    };
    // In the last row the older address is tried first and refused, then the newer one opens: two
    // requests, result true.
    const Case cases[] = {
        {"this platform opens neither", {}, false, {kOlderPane, kNewerPane}},
        {"older form opens: newer not tried", {kOlderPane, kNewerPane}, true, {kOlderPane}},
        {"only the newer form opens", {kNewerPane}, true, {kOlderPane, kNewerPane}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opener = std::make_shared<RecordingWorkspaceURLOpener>();
        for (const auto& url : c.accepted) opener->acceptURL(url);
        MicrophonePermissionService service(std::make_shared<SimulatedMicrophoneAuthorization>(), opener);
        EXPECT_EQ(service.openMicrophonePrivacySettings(), c.opened);
        EXPECT_EQ(opener->requestedURLs(), c.requested);
    }
}

} // namespace
} // namespace kestrova
