#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"

namespace kestrova {
namespace {

using Status = CaptureAuthorizationStatus;

struct Answer {
    bool granted;
    std::thread::id thread;
};

// The promise is shared because the callback may run after this function has returned, and because
// std::promise cannot be copied while the lambda holding it may need to be.
std::future<Answer> request(SimulatedMicrophoneAuthorization& authorization) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    authorization.requestAccess(
        [promise](bool granted) { promise->set_value({granted, std::this_thread::get_id()}); });
    return future;
}

TEST(SimulatedMicrophoneAuthorization, RequestsAnswerFromTheirOwnThread) {
    struct Case {
        const char* name;
        Status initial;
        std::optional<bool> scripted;
        bool expectedAnswer;
        Status expectedStatus;
    };
    // A scripted answer counts only while the status is undetermined. The rows with a settled
    // status script the opposite answer, so using the script there would show.
    const Case cases[] = {
        {"prompt granted", Status::notDetermined, true, true, Status::authorized},
        {"prompt refused", Status::notDetermined, false, false, Status::denied},
        {"already authorized", Status::authorized, false, true, Status::authorized},
        {"already denied: no prompt", Status::denied, true, false, Status::denied},
        {"restricted", Status::restricted, true, false, Status::restricted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedMicrophoneAuthorization authorization(c.initial);
        authorization.setScriptedAnswer(c.scripted);
        auto answer = request(authorization);
        // The wait is bounded so that a lost answer fails the test instead of hanging it.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto result = answer.get();
        EXPECT_EQ(result.granted, c.expectedAnswer);
        EXPECT_NE(result.thread, std::this_thread::get_id());
        EXPECT_EQ(authorization.authorizationStatus(), c.expectedStatus);
        EXPECT_EQ(authorization.requestCount(), 1u);
    }
}

TEST(SimulatedMicrophoneAuthorization, AnOpenPromptWaitsForTheUser) {
    SimulatedMicrophoneAuthorization authorization;
    auto first = request(authorization);
    auto second = request(authorization);
    // Has to return although both prompts are still open, as they have no scripted answer; the
    // zero timeout below then shows that nothing was delivered.
    authorization.waitUntilAnswersDelivered();
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(authorization.waitingRequestCount(), 2u);
    EXPECT_EQ(authorization.authorizationStatus(), Status::notDetermined);
    // One answer settles both waiting requests.
    authorization.answerPrompt(true);
    EXPECT_TRUE(first.get().granted);
    EXPECT_TRUE(second.get().granted);
    EXPECT_EQ(authorization.authorizationStatus(), Status::authorized);
    EXPECT_EQ(authorization.waitingRequestCount(), 0u);
}

TEST(RecordingWorkspaceURLOpener, OpensOnlyAcceptedURLsAndRecordsEveryRequest) {
    RecordingWorkspaceURLOpener opener;
    const std::string pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    EXPECT_FALSE(opener.openURL(pane));
    opener.acceptURL("https://example.invalid/");
    EXPECT_TRUE(opener.openURL("https://example.invalid/"));
    for (const char* invalid : {"", "no scheme", ":empty", "1abc:x", "a b:c", "with space: x"}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(opener.openURL(invalid));
    }
    // The refused pane is recorded because it is a well-formed URL; the malformed strings above
    // leave no entry at all.
    EXPECT_EQ(opener.requestedURLs(), (std::vector<std::string>{pane, "https://example.invalid/"}));
    EXPECT_EQ(opener.openedURLs(), (std::vector<std::string>{"https://example.invalid/"}));
}

TEST(AudioPlatform, ProcessDefaultsAreSharedAndStartEmpty) {
    EXPECT_EQ(processAudioHardware(), processAudioHardware());
    EXPECT_EQ(processMicrophoneAuthorization()->authorizationStatus(), Status::authorized);
    EXPECT_FALSE(processWorkspaceURLOpener()->openURL(
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone"));
    auto engine = makeProcessAudioEngine();
    EXPECT_NE(engine, makeProcessAudioEngine());
    // With no sound system installed, the system hardware is the process default itself.
    EXPECT_EQ(systemAudioHardware(), processAudioHardware());
}

TEST(AudioPlatform, AnInstalledSoundSystemServesCaptureUntilRemoved) {
    auto installed = std::make_shared<SimulatedAudioHardware>();
    auto engine = std::make_shared<SimulatedAudioEngine>(installed);
    // The factory hands out the same engine on each call, which is what makes the identity check
    // below possible.
    setSystemAudioPlatform(installed, [engine] { return engine; });
    EXPECT_EQ(systemAudioHardware(), installed);
    EXPECT_EQ(makeProcessAudioEngine(), engine);
    // The installation is process-wide, so it is undone here, or later tests in this process would
    // get this engine.
    setSystemAudioPlatform(nullptr, nullptr);
    EXPECT_EQ(systemAudioHardware(), processAudioHardware());
    EXPECT_NE(makeProcessAudioEngine(), engine);
}

} // namespace
} // namespace kestrova
