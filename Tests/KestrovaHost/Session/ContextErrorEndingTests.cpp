// A failed contextual question: the status the user sees, chosen by the error and by the flow that owned the
// session, and the session left idle, cancelled and delivered, with its recogniser, tasks and region drag ended.
#include <system_error>

#include <gtest/gtest.h>

#include "FinalTextTestSupport.h"
#include "RoutingTestSupport.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/CrashReporting/PlatformError.h"
#include "KestrovaPlatform/Network/URLError.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"

namespace kestrova::testing {
namespace {

using Key = VoiceInterfaceStringKey;
using Mode = ContextCaptureInteractionMode;
using Capture = ScreenReplyCaptureError::Case;

// Screen Recording access as the test sets it; a request grants access only when the test says so.
class PermissionOnlyScreenCapture final : public ScreenCapturePlatform {
public:
    bool preflightScreenCaptureAccess() const override { return access; }
    // Counts a call whether or not it grants, so a test can tell a refused request from one that
    // was never made. Access only moves from false to true here: once granted, later calls return
    // true whatever grantsOnRequest says.
    bool requestScreenCaptureAccess() override {
        ++requests;
        if (grantsOnRequest) access = true;
        return access;
    }
    // This call and the three below give back no windows, content or image, so the error under
    // test has to come from the test itself and not from a capture.
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() const override { return std::nullopt; }
    std::optional<ShareableContent> shareableContent() override { return std::nullopt; }
    std::shared_ptr<const drawing::Image> captureDisplay(const DisplayCaptureRequest&) override { return nullptr; }
    std::shared_ptr<const drawing::Image> captureWindow(const WindowCaptureRequest&) override { return nullptr; }

    bool access = false;
    bool grantsOnRequest = false;
    int requests = 0;
};

// Swaps the screen capture and URL opener for recording ones and keeps shared pointers to both, so
// a test can set access before launch and read the counts and URLs afterwards.
struct ErrorEndingFixture : FinalTextFixture {
    std::shared_ptr<PermissionOnlyScreenCapture> screen = std::make_shared<PermissionOnlyScreenCapture>();
    std::shared_ptr<RecordingWorkspaceURLOpener> opener = std::make_shared<RecordingWorkspaceURLOpener>();

    ErrorEndingFixture() {
        // The inherited configure function is copied before it is replaced; without the copy the
        // new one would have nothing to build on. It runs first, so the two assignments after it
        // have the last word. The lambda holds this, so the fixture must stay in place while
        // configure can still run.
        auto base = shell.configure;
        shell.configure = [this, base](AppDelegate::Platform& platform) {
            base(platform);
            platform.screenCapture = screen;
            platform.urlOpener = opener;
        };
    }

    // A contextual question of `mode` in the middle of its work: both tasks running, a region highlighted.
    void beginQuestion(std::optional<Mode> mode) {
        // A reference, so the writes below land in the delegate's live session. Both tests call
        // launch() before this. The optionals and the two running flags that the first test
        // expects to be cleared are filled here; otherwise those checks could pass on values that
        // were never set.
        VoiceSessionState& session = state();
        session.contextCaptureInteractionModeForCurrentSession = mode;
        session.contextQuestionCaptureIDForCurrentSession = "capture-7";
        session.contextQuestionAnchorRectForCurrentSession = ScreenRect{10, 20, 0, 0};
        session.contextQuestionStartedAt = shell.clock.now();
        session.selectedTextContextForCurrentSession = SelectedTextContext{"合同", AXRect{}};
        session.heldContextQuestionManualOCRRegion = ScreenRect{0, 0, 100, 50};
        session.didReleaseHeldContextQuestion = true;
        session.didFinalizeHeldContextQuestion = true;
        session.isRewritingCurrentSession = true;
        session.isQuickShortcutCommandSession = true;
        session.pendingScreenReplyVoiceInstruction = "reply";
        session.activeVoiceSessionFeatureName = "double_hold_context_qa";
        // The session holds the task while the watch keeps its own cancelled flag, which can still
        // be read after the session has dropped the task.
        session.contextCaptureTask = captureWatch.spawn(shell.context);
        session.rewriteTask = rewriteWatch.spawn(shell.context);
        shell.pump();
    }

    WatchedTask rewriteWatch;
    WatchedTask captureWatch;
};

// Error is deduced from the argument and stored as that exact type, so URLError, PlatformError and
// std::system_error stay distinguishable behind the pointer. Passing a reference to a base class
// would slice the error to the base.
template <typename Error>
std::exception_ptr errorOf(Error error) {
    return std::make_exception_ptr(std::move(error));
}

// The error picks the kind of status, then the flow picks the wording. Code -1001 counts as a
// time-out in any of the domains tried, as does "timed out" in the description in either case.
// Held questions get their own wording; mouse, quick command and no flow share the mouse wording.
// For example, PlatformError -1001 while held gives statusAnswerTimedOut, but -1004 under a quick
// command gives statusMouseAnswerFailed. Unrecognised text reads the same for held and mouse.
TEST(ContextErrorEndingTest, TheStatusFollowsTheErrorAndTheFlowThatOwnedTheSession) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<Mode> mode;
        Key expected;
    };
    const std::optional<Mode> held = Mode::heldContextQuestion;
    const std::optional<Mode> mouse = Mode::mouseContextQuestion;
    const std::optional<Mode> none;
    const Case cases[] = {
        {"no recognised text, held", errorOf(ScreenReplyCaptureError(Capture::noRecognizedText)), held,
         Key::statusNoRecognizedTextShort},
        {"no recognised text, mouse", errorOf(ScreenReplyCaptureError(Capture::noRecognizedText)), mouse,
         Key::statusNoRecognizedTextShort},
        {"region too small, held", errorOf(ScreenReplyCaptureError(Capture::noMouseRegionText)), held,
         Key::statusNoBoxedText},
        {"region too small, mouse", errorOf(ScreenReplyCaptureError(Capture::noMouseRegionText)), mouse,
         Key::statusNoMouseRegionTextShort},
        {"region too small, no flow", errorOf(ScreenReplyCaptureError(Capture::noMouseRegionText)), none,
         Key::statusNoMouseRegionTextShort},
        {"URL time-out, held", errorOf(URLError(URLError::Code::timedOut)), held, Key::statusAnswerTimedOut},
        {"URL time-out, mouse", errorOf(URLError(URLError::Code::timedOut)), mouse, Key::statusMouseAnswerTimedOut},
        {"-1001 of another domain", errorOf(PlatformError("Other.Domain", -1001)), held, Key::statusAnswerTimedOut},
        {"-1001 as a system error", errorOf(std::system_error(std::error_code(-1001, std::generic_category()))),
         mouse, Key::statusMouseAnswerTimedOut},
        {"'TIMED OUT' in the description", errorOf(std::runtime_error("The Request TIMED OUT")), held,
         Key::statusAnswerTimedOut},
        {"'timed out' in the description, no flow", errorOf(std::runtime_error("request timed out")), none,
         Key::statusMouseAnswerTimedOut},
        {"connection refused, held", errorOf(URLError(URLError::Code::cannotConnectToHost)), held,
         Key::statusAnswerFailed},
        {"connection refused, mouse", errorOf(URLError(URLError::Code::cannotConnectToHost)), mouse,
         Key::statusMouseAnswerFailed},
        {"no front application, held", errorOf(ScreenReplyCaptureError(Capture::noFrontmostApplication)), held,
         Key::statusAnswerFailed},
        {"no visible window, mouse", errorOf(ScreenReplyCaptureError(Capture::noVisibleWindow)), mouse,
         Key::statusMouseAnswerFailed},
        {"capture failed, held", errorOf(ScreenReplyCaptureError(Capture::captureFailed)), held,
         Key::statusAnswerFailed},
        {"capture failed, no flow", errorOf(ScreenReplyCaptureError(Capture::captureFailed)), none,
         Key::statusMouseAnswerFailed},
        {"other code, quick command", errorOf(PlatformError("Other.Domain", -1004)), Mode::quickShortcutCommand,
         Key::statusMouseAnswerFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row keeps the status list, request count and cancel flags from
        // carrying over into the next one.
        ErrorEndingFixture fixture;
        fixture.screen->access = true;
        AppDelegate& delegate = fixture.launch();
        fixture.beginQuestion(c.mode);
        // Taken after launch and setup, so the later check measures only what the error ending
        // adds.
        const int cancelsBefore = fixture.shell.recognizer->cancels;

        delegate.finishContextQuestionWithError(c.error);
        fixture.shell.pump();

        // Exactly one status also shows that launch and setup displayed none. It is an ASSERT
        // because the next line indexes the list.
        ASSERT_EQ(fixture.panel->statuses.size(), 1u);
        const auto& status = fixture.panel->statuses[0];
        EXPECT_EQ(status.message, zh(c.expected));
        EXPECT_TRUE(status.isError);
        EXPECT_DOUBLE_EQ(status.autoHideDelay, 1.6);
        // The session did have an anchor at 10, 20, so its absence here shows that the error
        // status is not placed at the question's anchor.
        EXPECT_FALSE(status.anchorRect.has_value());

        const VoiceSessionState& session = fixture.state();
        EXPECT_TRUE(session.isCurrentSessionCancelled);
        // True although nothing was inserted: marking the session as delivered keeps a late final
        // text from being taken.
        EXPECT_TRUE(session.didInsertCurrentSession);
        EXPECT_FALSE(session.isRewritingCurrentSession);
        EXPECT_FALSE(session.isQuickShortcutCommandSession);
        EXPECT_FALSE(session.contextCaptureInteractionModeForCurrentSession.has_value());
        EXPECT_FALSE(session.contextQuestionCaptureIDForCurrentSession.has_value());
        EXPECT_FALSE(session.contextQuestionAnchorRectForCurrentSession.has_value());
        EXPECT_FALSE(session.selectedTextContextForCurrentSession.has_value());
        EXPECT_FALSE(session.heldContextQuestionManualOCRRegion.has_value());
        EXPECT_FALSE(session.pendingScreenReplyVoiceInstruction.has_value());
        EXPECT_FALSE(session.activeVoiceSessionFeatureName.has_value());
        EXPECT_FALSE(session.rewriteTask.has_value());
        EXPECT_FALSE(session.contextCaptureTask.has_value());
        // An empty task field only shows that the session let go of the task; the watches show
        // that the work itself was told to stop.
        EXPECT_TRUE(*fixture.captureWatch.cancelled) << "the capture task is cancelled";
        EXPECT_TRUE(*fixture.rewriteWatch.cancelled) << "the rewrite task is cancelled";
        // One cancel for the whole ending, even though two tasks were stopped as well.
        EXPECT_EQ(fixture.shell.recognizer->cancels, cancelsBefore + 1);
        EXPECT_EQ(fixture.screen->requests, 0) << "only a Screen Recording error asks for access";
        EXPECT_TRUE(fixture.opener->requestedURLs().empty());
    }
}

TEST(ContextErrorEndingTest, MissingScreenRecordingAsksForAccessAndOpensThePaneOnlyWhenRefused) {
    // Access starts out false in both rounds, so the request's answer is the only difference
    // between them.
    for (const bool grants : {false, true}) {
        SCOPED_TRACE(grants ? "the request grants access" : "the request is refused");
        ErrorEndingFixture fixture;
        fixture.screen->grantsOnRequest = grants;
        AppDelegate& delegate = fixture.launch();
        fixture.beginQuestion(Mode::heldContextQuestion);

        delegate.finishContextQuestionWithError(
            errorOf(ScreenReplyCaptureError(Capture::screenRecordingPermissionRequired)));
        fixture.shell.pump();

        EXPECT_EQ(fixture.screen->requests, 1);
        // The comparison covers order and count: a grant must open nothing, and a refusal must
        // request both addresses, each once.
        const std::vector<std::string> expectedPane =
            grants ? std::vector<std::string>{}
                   : std::vector<std::string>{
                         "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                         "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture"};
        EXPECT_EQ(fixture.opener->requestedURLs(), expectedPane) << "older form first, then the newer";
        // The same single status is expected after a grant too: gaining access does not resume the
        // question that failed.
        ASSERT_EQ(fixture.panel->statuses.size(), 1u);
        EXPECT_EQ(fixture.panel->statuses[0].message, zh(Key::statusNeedScreenRecordingShort));
        EXPECT_DOUBLE_EQ(fixture.panel->statuses[0].autoHideDelay, 1.6);
        EXPECT_FALSE(fixture.state().permissionRefreshWorkItem.has_value()) << "no permission refresh";
    }
}

} // namespace
} // namespace kestrova::testing
