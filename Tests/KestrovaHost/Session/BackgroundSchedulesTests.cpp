/*
 * Tests the loop that renews ASR credentials and the delayed analytics upload, both on virtual
 * time. SchedulesFixture joins BackgroundSchedules to a scripted requester, so a wait can be
 * checked to the second with advance(). The upload tests launch the whole application against a
 * loopback HTTP server; its answers arrive in real time, so those tests wait with pumpUntil().
 * After scheduling or cancelling, the queue has to be pumped before the effect can be seen.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaPlatform/Network/URLError.h"
#include "ShellTestSupport.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

using testing::ShellFixture;

// The control plane as the coordinator sees it: credentials that live as long as the test says, or a failure.
class ScriptedRequester final : public KestrovaASRSessionRequesting {
public:
    ScriptedRequester(const Clock& clock, bool hasControlPlane) : clock_(clock), hasControlPlane_(hasControlPlane) {}

    std::optional<KestrovaControlPlaneConfiguration> controlPlaneConfiguration() const override {
        if (!hasControlPlane_) return std::nullopt;
        return KestrovaControlPlaneConfiguration{*URL::parse("https://control.example")};
    }

    boost::asio::awaitable<TencentCloudASRCredentials> requestTemporaryCredentials() override {
        // Counted before the failure check, so a failed attempt shows up in the number of requests
        // as well.
        ++requests;
        // Thrown inside a coroutine, so the error reaches whoever awaits it. Its type is the name
        // the failure test expects on the console.
        if (fails) throw URLError(URLError::Code::cannotConnectToHost);
        TencentCloudASRCredentials credentials;
        credentials.appID = "1300000000";
        credentials.secretID = "temporary-id";
        credentials.secretKey = "temporary-key";
        credentials.token = "session-token";
        // Expiry counts from the virtual time of this request, so a test can change
        // lifetimeSeconds between requests. The cast is needed because a duration in fractional
        // seconds doesn't convert implicitly to the clock's ticks.
        credentials.expiresAt = clock_.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   std::chrono::duration<double>(lifetimeSeconds));
        co_return credentials;
    }

    int requests = 0;
    bool fails = false;
    double lifetimeSeconds = 3600;

private:
    // Held by reference: the clock belongs to the fixture's base, which is destroyed after the
    // members that use it.
    const Clock& clock_;
    bool hasControlPlane_;
};

struct SchedulesFixture : ShellFixture {
    std::shared_ptr<ScriptedRequester> requester;
    std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator;
    std::unique_ptr<BackgroundSchedules> schedules;

    explicit SchedulesFixture(bool hasControlPlane = true) {
        requester = std::make_shared<ScriptedRequester>(clock, hasControlPlane);
        // The source of local keys throws, so a failed request can't be covered up by local
        // credentials and has to come out as a failure.
        coordinator = std::make_shared<KestrovaASRSessionCredentialCoordinator>(
            requester, std::make_shared<KestrovaASRSessionCredentialStore>(secrets), context.get_executor(),
            []() -> TencentCloudASRCredentials { throw std::runtime_error("no local keys"); }, clock);
        auto provider = std::make_shared<KestrovaControlPlaneTokenProvider>(
            hasControlPlane ? std::optional(KestrovaControlPlaneConfiguration{*URL::parse("https://control.example")})
                            : std::nullopt,
            secrets);
        // The credential source is a callback that captures the fixture, so the schedules must not
        // outlive it.
        schedules = std::make_unique<BackgroundSchedules>(BackgroundSchedules::Dependencies{
            context, sleeper, clock, provider,
            [this, hasControlPlane] { return BackgroundSchedules::CredentialSource{coordinator, hasControlPlane}; },
            defaults, analyticsQueue, session, console});
    }

    // Members of the base are destroyed after this body. Dropping the schedules first and then
    // pumping lets their remaining work finish while the context, sleeper and console still exist.
    ~SchedulesFixture() {
        schedules.reset();
        pump();
    }
};

TEST(BackgroundSchedulesTest, WaitAfterSuccessLeavesTenMinutesBeforeExpiryButNeverLessThanAMinute) {
    struct Case {
        std::string name;
        std::optional<double> expiresIn;
        double wait;
    };
    // The wait is the remaining lifetime minus 600 s, but at least 60 s. So 3600 gives 3000 and
    // 700 gives 100, while 630 would give 30 and is raised to 60, as are 600 and an expiry already
    // past. Without an expiry the wait is a fixed 3000 s.
    const std::vector<Case> cases{
        {"an hour", 3600, 3000}, {"630 s", 630, 60},   {"exactly the lead time", 600, 60},
        {"700 s", 700, 100},     {"expired", -10, 60}, {"no expiry (local keys)", std::nullopt, 3000},
    };
    // One instant serves both as the present and as the base of the expiries, so no time passes
    // between them and the waits come out exact.
    const WallTime now = ManualClock().now();
    for (const Case& test : cases) {
        TencentCloudASRCredentials credentials;
        if (test.expiresIn) {
            credentials.expiresAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                              std::chrono::duration<double>(*test.expiresIn));
        }
        EXPECT_DOUBLE_EQ(BackgroundSchedules::waitAfterSuccess(credentials, now), test.wait) << test.name;
    }
}

TEST(BackgroundSchedulesTest, TheRefreshLoopSleepsUntilTenMinutesBeforeExpiryThenAsksAgain) {
    struct Case {
        double lifetime;
        double wait;
    };
    // The second row tests the lower limit: with a lifetime of 630 s the loop asks again after 60
    // s, when 570 s are left.
    for (const Case& test : std::vector<Case>{{3600, 3000}, {630, 60}}) {
        SchedulesFixture fixture;
        fixture.requester->lifetimeSeconds = test.lifetime;
        fixture.schedules->scheduleASRCredentialRefresh();
        fixture.pump();
        EXPECT_EQ(fixture.requester->requests, 1) << test.lifetime;
        // Stopping one second short and then adding that second pins the wait from both sides.
        fixture.advance(test.wait - 1);
        EXPECT_EQ(fixture.requester->requests, 1) << test.lifetime;
        fixture.advance(1);
        EXPECT_EQ(fixture.requester->requests, 2) << test.lifetime;
        fixture.advance(test.wait);
        EXPECT_EQ(fixture.requester->requests, 3) << test.lifetime;
        EXPECT_TRUE(fixture.console->outputLines().empty());
    }
}

TEST(BackgroundSchedulesTest, AFailedRefreshNamesTheErrorTypeAndTriesAgainAMinuteLater) {
    SchedulesFixture fixture;
    fixture.requester->fails = true;
    fixture.schedules->scheduleASRCredentialRefresh();
    fixture.pump();
    EXPECT_EQ(fixture.requester->requests, 1);
    // The line carries the type of the error and nothing of its message.
    EXPECT_EQ(fixture.console->outputLines(), std::vector<std::string>{"[ASRSession] refresh failed: URLError"});
    fixture.advance(59);
    EXPECT_EQ(fixture.requester->requests, 1);
    fixture.requester->fails = false;
    fixture.advance(1);
    EXPECT_EQ(fixture.requester->requests, 2);
    EXPECT_EQ(fixture.console->outputLines().size(), 1u);
    // The success at 60 s brings back the normal wait of 3600 - 600 = 3000 s, so 2999 s later
    // there is still no third request. The one-minute retry applies after a failure.
    fixture.advance(2999);
    EXPECT_EQ(fixture.requester->requests, 2);
}

TEST(BackgroundSchedulesTest, CancellingTheLoopWhileItSleepsEndsItWithoutAnotherRequest) {
    SchedulesFixture fixture;
    fixture.schedules->scheduleASRCredentialRefresh();
    fixture.pump();
    // A copy of the handle, because cancelling clears the one the schedules hold.
    const TaskHandle task = *fixture.schedules->asrCredentialRefreshTask();
    fixture.schedules->cancelASRCredentialRefresh();
    fixture.pump();
    EXPECT_TRUE(task.isFinished());
    EXPECT_FALSE(fixture.schedules->asrCredentialRefreshTask().has_value());
    // Far beyond the 3000 s after which a live loop would have asked again.
    fixture.advance(10000);
    EXPECT_EQ(fixture.requester->requests, 1);
}

TEST(BackgroundSchedulesTest, SchedulingTheLoopAgainReplacesTheRunningOne) {
    SchedulesFixture fixture;
    fixture.schedules->scheduleASRCredentialRefresh();
    fixture.pump();
    const TaskHandle first = *fixture.schedules->asrCredentialRefreshTask();
    // The new loop finds the credentials of the first one and, as no virtual time has passed,
    // arrives at the same wait of 3000 s.
    fixture.schedules->scheduleASRCredentialRefresh();
    fixture.pump();
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(fixture.requester->requests, 1); // the stored credentials are still fresh
    fixture.advance(3000);
    EXPECT_EQ(fixture.requester->requests, 2); // one loop, not two
}

TEST(BackgroundSchedulesTest, WithoutAControlPlaneNeitherTaskIsEverCreated) {
    SchedulesFixture fixture(false);
    // Consent is given, so the missing control plane is what keeps the upload task from being
    // created.
    fixture.defaults->setBool(KestrovaAnalytics::consentKey, true);
    fixture.schedules->scheduleASRCredentialRefresh();
    fixture.schedules->scheduleAnalyticsUpload();
    fixture.advance(5000);
    EXPECT_FALSE(fixture.schedules->asrCredentialRefreshTask().has_value());
    EXPECT_FALSE(fixture.schedules->analyticsUploadTask().has_value());
    EXPECT_EQ(fixture.requester->requests, 0);
}

// The whole application against a loopback control plane: events recorded in a burst go up in one request, 2 s
// after the last of them.
struct UploadFixture : ShellFixture {
    testing::LoopbackHTTPServer controlPlane;

    UploadFixture() {
        // Requests other than analytics get a 503, so the credential loop fails and then stays
        // quiet for a minute, leaving the upload tests undisturbed.
        controlPlane.setHandler([](const testing::RecordedRequest& request) {
            if (request.target.find("analytics") != std::string::npos) return testing::ScriptedResponse::json(202, "{}");
            return testing::ScriptedResponse::json(503, "{}");
        });
        environment["KESTROVA_CONTROL_PLANE_URL"] = controlPlane.baseURL();
        // Stored before launch; the upload test expects this token in the Authorization header.
        secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                       KestrovaControlPlaneTokenProvider::keychainAccount, "control-plane-token");
        defaults->setBool(KestrovaAnalytics::consentKey, true);
    }

    // Launches and waits until the credential loop's first request (answered 503) has come back, so no exchange
    // is still open when the test ends; the loop then waits 60 s of virtual time.
    AppDelegate& launchAndSettle() {
        AppDelegate& launched = launch();
        // The answer comes over a real socket, so advancing virtual time can't bring it; the queue
        // is pumped until the failure has been logged.
        const bool settled = pumpUntil([this] {
            for (const std::string& line : console->outputLines()) {
                if (line.starts_with("[ASRSession] refresh failed")) return true;
            }
            return false;
        });
        EXPECT_TRUE(settled);
        return launched;
    }

    // The credential requests reach the same server, so uploads are picked out by their target.
    std::vector<testing::RecordedRequest> uploads() const {
        std::vector<testing::RecordedRequest> found;
        for (const testing::RecordedRequest& request : controlPlane.requests()) {
            if (request.target.find("analytics") != std::string::npos) found.push_back(request);
        }
        return found;
    }
};

TEST(BackgroundSchedulesTest, ABurstOfEventsIsUploadedOnceTwoSecondsAfterTheLastOne) {
    UploadFixture app;
    AppDelegate& delegate = app.launchAndSettle();
    // The events fall at 0, 1 and 2 s, and each one restarts the two-second wait. The upload is
    // therefore due at 4 s: at 3.75 s nothing has gone out, and the last quarter second releases
    // it.
    for (int index = 0; index < 3; ++index) {
        if (index > 0) app.advance(1);
        delegate.analytics().captureAnalyticsEvent("feature.completed", {{"feature", "single_click_rewrite"}});
        app.pump(); // the upload task starts and begins its wait
    }
    // Halves and quarters add up exactly on virtual time.
    app.advance(1.75);
    EXPECT_TRUE(app.uploads().empty());
    app.advance(0.25);
    // A request seen by the server isn't the end of the exchange, so the test also waits until the
    // sent events have left the queue.
    ASSERT_TRUE(app.pumpUntil([&] { return !app.uploads().empty() && app.queuedEvents().empty(); }));
    const std::vector<testing::RecordedRequest> uploads = app.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer control-plane-token");
    const nlohmann::json body = nlohmann::json::parse(uploads[0].body);
    ASSERT_EQ(body["events"].size(), 4u); // the session start and the three
    EXPECT_EQ(body["events"][0]["name"], "app.session_started");
    EXPECT_EQ(body["events"][3]["name"], "feature.completed");
    app.advance(30); // well past the window, before the credential loop's next attempt
    EXPECT_EQ(app.uploads().size(), 1u);
}

TEST(BackgroundSchedulesTest, AnalyticsSwitchedOffSchedulesNothingButAWaitingUploadStillRunsAndSendsNothing) {
    UploadFixture app;
    AppDelegate& delegate = app.launchAndSettle();
    ASSERT_TRUE(delegate.schedules().analyticsUploadTask().has_value());
    // This is the upload scheduled for the session start that launch recorded. The handle is
    // copied so that its end can be followed later.
    const TaskHandle waiting = *delegate.schedules().analyticsUploadTask();
    KestrovaAnalytics::setEnabled(false, app.defaults, app.analyticsQueue);
    delegate.analytics().captureAnalyticsEvent("feature.completed", {{"feature", "single_click_rewrite"}});
    app.pump();
    EXPECT_FALSE(waiting.isFinished()); // not replaced, not cancelled
    // Completes the two-second wait. The task runs to its end, but with analytics off by then it
    // makes no request.
    app.advance(2);
    ASSERT_TRUE(app.pumpUntil([&] { return waiting.isFinished(); }));
    EXPECT_TRUE(app.uploads().empty());
}

// The application against a control plane that answers nothing until the test lets it.
struct HeldControlPlaneShell : ShellFixture {
    // The server is passed in and not owned, unlike in UploadFixture, because it has to outlive
    // the application and answer after it is gone.
    explicit HeldControlPlaneShell(const testing::LoopbackHTTPServer& controlPlane) {
        environment["KESTROVA_CONTROL_PLANE_URL"] = controlPlane.baseURL();
        secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                       KestrovaControlPlaneTokenProvider::keychainAccount, "control-plane-token");
        defaults->setBool(KestrovaAnalytics::consentKey, true);
    }
};

TEST(BackgroundSchedulesTest, ExchangesStillAwayWhenTheApplicationQuitsNeverTouchItsGoneMainQueue) {
    // The credential refresh (which quitting cancels) and an analytics upload are away when the application quits
    // and main() destroys the main queue's io_context; their ends come later, on the HTTP client's thread.
    testing::LoopbackHTTPServer controlPlane;
    // Requests are received and recorded, but their answers are held back until
    // releaseHeldResponses().
    controlPlane.setDefaultResponse(testing::ScriptedResponse::held(testing::ScriptedResponse::json(202, "{}")));
    {
        // Owned inside a block of its own, so that the shell and its io_context are destroyed at
        // the closing brace while both exchanges are still open.
        auto app = std::make_unique<HeldControlPlaneShell>(controlPlane);
        AppDelegate& delegate = app->launch();
        // The refresh has to have reached the server before the test goes on; otherwise quitting
        // could cancel it before any exchange was under way.
        ASSERT_TRUE(app->pumpUntil([&] { return controlPlane.requestCount() >= 1; })); // the refresh
        delegate.analytics().captureAnalyticsEvent("feature.completed", {{"feature", "single_click_rewrite"}});
        // Passes the two-second wait, so that the upload goes out and is held as well.
        app->advance(2);
        ASSERT_TRUE(app->pumpUntil([&] {
            for (const testing::RecordedRequest& request : controlPlane.requests()) {
                if (request.target.find("analytics") != std::string::npos) return true;
            }
            return false;
        }));
        delegate.quit();
        EXPECT_TRUE(app->application.terminateWasRequested());
        // Gives the cancelled work its chance to run while the queue still exists.
        app->pump();
        // What main() does next: the delegate goes, then the main queue and its io_context.
    }
    // The answers now come back to a client whose callers are gone. A completion that still used
    // the destroyed io_context would access freed memory at this point.
    controlPlane.releaseHeldResponses();
    // The same client ends this one after the answers above have come back to it.
    HTTPRequest later(*URL::parse(controlPlane.baseURL() + "/later"));
    later.timeoutSeconds = 10;
    // Blocks this thread without needing a main queue. The 202 shows that the shared client still
    // works after the late answers.
    EXPECT_EQ(sharedHTTPClient()->sendAndWait(later).statusCode, 202);
}

} // namespace
} // namespace kestrova
