// The double long press: how the start is gated by the microphone and Screen Recording, and what the release makes
// of the question (selection, rectangle, instruction): the mode it leaves, what the overlay shows, the release event
// and the answer, with the loopback model.
#include <gtest/gtest.h>

#include "DictationTestSupport.h"
#include "FinalTextTestSupport.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"

namespace kestrova::testing {
namespace {

using Key = VoiceInterfaceStringKey;
using Mode = ContextCaptureInteractionMode;

// Answers the permission questions from `access` and yields nothing for windows, shareable content
// or images. A question with a rectangle therefore cannot get an image from it, which is how the
// table's last case reaches its error status.
class PermissionOnlyScreenCapture final : public ScreenCapturePlatform {
public:
    bool preflightScreenCaptureAccess() const override { return access; }
    // Asking never changes the answer: a denied test stays denied after the request. The counter
    // is what shows that the request was made.
    bool requestScreenCaptureAccess() override {
        ++requests;
        return access;
    }
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() const override { return std::nullopt; }
    std::optional<ShareableContent> shareableContent() override { return std::nullopt; }
    std::shared_ptr<const drawing::Image> captureDisplay(const DisplayCaptureRequest&) override { return nullptr; }
    std::shared_ptr<const drawing::Image> captureWindow(const WindowCaptureRequest&) override { return nullptr; }

    // Read afresh on each call, so a test may set it after constructing the fixture; the denial
    // test does so before the launch.
    bool access = true;
    int requests = 0;
};

// Adds a screen capture double, a URL recorder and an authorised microphone to the final-text
// fixture. The members are shared pointers, so a test can go on inspecting the same objects the
// delegate was given.
struct HeldQuestionFixture : FinalTextFixture {
    std::shared_ptr<PermissionOnlyScreenCapture> screen = std::make_shared<PermissionOnlyScreenCapture>();
    std::shared_ptr<RecordingWorkspaceURLOpener> opener = std::make_shared<RecordingWorkspaceURLOpener>();
    std::shared_ptr<SimulatedMicrophoneAuthorization> microphone =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);

    HeldQuestionFixture() {
        // The configuration already installed is copied and run first, then three of its platform
        // entries are replaced. Capturing `shell.configure` by reference instead would make the
        // new function call itself. The replacement has to be in place before `launch()`.
        auto base = shell.configure;
        shell.configure = [this, base](AppDelegate::Platform& platform) {
            base(platform);
            platform.screenCapture = screen;
            platform.urlOpener = opener;
            platform.microphoneAuthorization = microphone;
        };
    }

    void select(const std::string& text) {
        desktop.setText(editorField, text);
        // The range counts UTF-16 units, not bytes: 合同第三条 is 5 units but 15 bytes in UTF-8. An
        // empty text gives the range {0, 0}, a bare caret with nothing selected.
        desktop.setSelection(editorField, AXRange{0, static_cast<std::int64_t>(text::toUTF16(text).size())});
    }

    // The press, then the release once `instruction` was recognised (the recogniser already idle).
    void holdAndRelease(const std::string& instruction, std::optional<ScreenRect> rectangle = std::nullopt) {
        // The pointer is at (50, 60) for the press and moves to (70, 80) before the release, so an
        // anchor taken at the wrong moment shows up in the expected rectangle.
        shell.desktop.setMouseLocation(ScreenPoint{50, 60});
        delegate().beginHeldContextQuestion();
        // The release must not come before the recogniser has started, so this waits for the first
        // start. A test that expects no start calls `beginHeldContextQuestion` itself instead of
        // using this helper.
        shell.pumpUntil([&] { return shell.recognizer->starts == 1; }, 5);
        shell.desktop.setMouseLocation(ScreenPoint{70, 80});
        // An empty instruction leaves the recognised text untouched, which stands for a press
        // during which nothing was said.
        if (!instruction.empty()) state().latestRecoverableASRText = instruction;
        if (rectangle) {
            // A rectangle the user dragged, as the release handler stores it.
            state().didReleaseHeldContextQuestion = true;
            // No drag is simulated here. The region and the anchor are written into the state and
            // the question is resolved directly, bypassing the release handler that the other
            // branch goes through.
            state().heldContextQuestionManualOCRRegion = rectangle;
            state().contextQuestionAnchorRectForCurrentSession = ScreenRect{70, 80, 0, 0};
            delegate().resolveHeldContextQuestionAfterRelease(instruction);
        } else {
            delegate().handleShortcutDoubleLongPressEnded();
        }
    }
};

// Each case launches its own fixture, presses and releases, waits for a result or a status, then
// checks the overlay calls, the leftover session state and the logged records. A new case needs
// only a table row, as long as its expectations fit these checks.
TEST(HeldQuestionTest, TheReleaseResolvesBySelectionRectangleAndInstruction) {
    struct Case {
        const char* name;
        std::string selected;
        std::string instruction;
        std::optional<ScreenRect> rectangle;
        std::string loading;
        // What the question ends in: a result's text, or a status.
        std::optional<std::string> result;
        // Left empty when the wording is not checked. The rectangle case does this and still has
        // its error flag, hide delay and missing anchor compared.
        std::optional<std::string> status;
        bool statusIsError;
        std::string contextSource;
        // The events expected after the release record, in order. An empty list means that the
        // release record must be the only one.
        std::vector<std::string> answerEvents;
    };
    const Case cases[] = {
        {"selection and instruction: the selected-text answer", "合同第三条", "这条是什么意思", std::nullopt,
         zh(Key::statusAiAnswering), "关于合同的答案", std::nullopt, false, "none",
         {"context_question_generating", "context_question_succeeded"}},
        {"instruction alone: the instruction-only answer", "", "明天天气怎么样", std::nullopt,
         zh(Key::statusAiAnswering), "只回答指令", std::nullopt, false, "none",
         {"plain_question_generating", "plain_question_succeeded"}},
        {"selection without instruction: nothing to do", "合同第三条", "", std::nullopt, zh(Key::statusProcessing),
         std::nullopt, zh(Key::statusNoInstruction), false, "none", {}},
        {"nothing at all: nothing to do", "", "", std::nullopt, zh(Key::statusProcessing), std::nullopt,
         zh(Key::statusNoInstruction), false, "none", {}},
        {"a rectangle whose capture fails, with instruction", "合同第三条", "这是什么", ScreenRect{0, 0, 200, 100},
         zh(Key::statusProcessing), std::nullopt, std::nullopt, true, "none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps the counts absolute: one recogniser start, and the
        // release record at index 0 of the log.
        HeldQuestionFixture fixture;
        // The reply depends on whether the selected text reached the user prompt, so the answer
        // shown also proves which kind of question was sent.
        fixture.rewriting.server.setHandler([](const RecordedChatRequest& request) {
            return request.userPrompt().find("合同第三条") != std::string::npos ? ChatReply::text("关于合同的答案")
                                                                            : ChatReply::text("只回答指令");
        });
        // Switched on before the launch because the release record is later checked for
        // `selectedText`. The failure test below leaves the setting alone and expects its text
        // fields to be missing.
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                *fixture.shell.defaults);
        fixture.launch();
        if (c.selected.empty()) {
            fixture.select("");
        } else {
            fixture.select(c.selected);
        }
        fixture.holdAndRelease(c.instruction, c.rectangle);
        // The selection read waits out its copy probe on the main queue's time; the model answers in real time.
        const auto ended = [&] { return !fixture.panel->contextualResults.empty() || !fixture.panel->statuses.empty(); };
        // Each step moves virtual time by 0.1 seconds and then gives the model's reply a short
        // wait, up to 200 steps or 20 virtual seconds. Advancing only one of the two clocks could
        // leave the question unfinished.
        for (int step = 0; step < 200 && !ended(); ++step) {
            fixture.shell.advance(0.1);
            fixture.shell.pumpUntil(ended, 0.05);
        }
        // A fatal assertion returns from the whole test, so the remaining cases do not run after a
        // failure here.
        ASSERT_TRUE(ended()) << DictationFixture::joined(fixture.panel->calls);

        EXPECT_EQ(fixture.shell.recognizer->starts, 1);
        EXPECT_TRUE(DictationFixture::containsInOrder(
            fixture.panel->calls, {"setDiagnosticInteractionMode held_context_question", "showMouseFollowingOverlay",
                                   "showLoading " + c.loading + " anchored"}))
            << DictationFixture::joined(fixture.panel->calls);
        if (c.result) {
            ASSERT_EQ(fixture.panel->contextualResults.size(), 1u);
            EXPECT_EQ(fixture.panel->contextualResults[0].first, *c.result);
            // The anchor is the release point with zero size, not the press point (50, 60).
            EXPECT_EQ(fixture.panel->contextualResults[0].second, (ScreenRect{70, 80, 0, 0})) << "at the release";
        } else {
            EXPECT_TRUE(fixture.panel->contextualResults.empty());
            ASSERT_FALSE(fixture.panel->statuses.empty());
            const auto& status = fixture.panel->statuses.back();
            if (c.status) {
                EXPECT_EQ(status.message, *c.status);
            }
            EXPECT_EQ(status.isError, c.statusIsError);
            // An error stays for 1.6 seconds and has no anchor; the "no instruction" status stays
            // for 1.0 second and is anchored.
            EXPECT_DOUBLE_EQ(status.autoHideDelay, c.statusIsError ? 1.6 : 1.0);
            EXPECT_EQ(status.anchorRect.has_value(), !c.statusIsError);
            // A question that ends in a status here must do so before the model is asked, so the
            // server has seen no request.
            EXPECT_EQ(fixture.rewriting.server.requestCount(), 0u);
        }
        // The mode and both task slots must be empty once the question has ended, whichever way it
        // ended.
        EXPECT_FALSE(fixture.state().contextCaptureInteractionModeForCurrentSession.has_value());
        EXPECT_FALSE(fixture.state().rewriteTask.has_value());
        EXPECT_FALSE(fixture.state().contextCaptureTask.has_value());

        const auto records = fixture.screenReplyLog.records();
        // Fatal, because the next line indexes the first record.
        ASSERT_FALSE(records.empty());
        const nlohmann::json& release = records[0];
        EXPECT_EQ(release["event"], "held_context_question_release_resolved");
        EXPECT_EQ(release["interactionMode"], "held_context_question");
        EXPECT_EQ(release["contextSource"], c.contextSource);
        // Counted in graphemes, as a reader would: 这条是什么意思 is 7, although it takes 21 bytes.
        EXPECT_EQ(release["voiceInstructionCharacters"], text::graphemeCount(c.instruction));
        EXPECT_EQ(release.contains("mouseRegion"), c.rectangle.has_value());
        EXPECT_EQ(release.contains("selectedText"), !c.selected.empty() && !c.rectangle)
            << "a rectangle suppresses the selection read";
        EXPECT_EQ(release.contains("errorMessage"), c.rectangle.has_value());
        std::vector<std::string> answerEvents;
        for (std::size_t index = 1; index < records.size(); ++index) answerEvents.push_back(records[index]["event"]);
        EXPECT_EQ(answerEvents, c.answerEvents);
        for (std::size_t index = 1; index < records.size(); ++index) {
            EXPECT_EQ(records[index]["captureID"], release["captureID"]) << "one capture ID per question";
        }

        // A late final transcript of the same question changes nothing.
        const std::size_t callsBefore = fixture.panel->calls.size();
        // The question is already resolved, so a second resolve must add no overlay call. The pump
        // lets work it may have queued run before the counts are compared.
        fixture.delegate().resolveHeldContextQuestionAfterRelease("再问一次");
        fixture.shell.pump();
        EXPECT_EQ(fixture.panel->calls.size(), callsBefore);
    }
}

// The microphone is authorised here, so the missing screen access is the only thing holding the
// start back.
TEST(HeldQuestionTest, WithoutScreenRecordingNoRecogniserOrDragStartsAndThePermissionIsAskedFor) {
    HeldQuestionFixture fixture;
    fixture.screen->access = false;
    fixture.launch();
    fixture.delegate().beginHeldContextQuestion();
    fixture.shell.pump();

    EXPECT_EQ(fixture.shell.recognizer->starts, 0);
    EXPECT_EQ(fixture.screen->requests, 1);
    // Fatal, since the next check reads the first opened address.
    ASSERT_FALSE(fixture.opener->requestedURLs().empty());
    EXPECT_NE(fixture.opener->requestedURLs()[0].find("Privacy_ScreenCapture"), std::string::npos);
    ASSERT_EQ(fixture.panel->statuses.size(), 1u);
    EXPECT_EQ(fixture.panel->statuses[0].message, zh(Key::statusNeedScreenRecordingShort));
    EXPECT_TRUE(fixture.panel->statuses[0].isError);
    EXPECT_DOUBLE_EQ(fixture.panel->statuses[0].autoHideDelay, 1.6);
    EXPECT_TRUE(fixture.state().permissionRefreshWorkItem.has_value()) << "the permissions are read again";
    EXPECT_FALSE(fixture.state().contextCaptureInteractionModeForCurrentSession.has_value());
    EXPECT_EQ(std::count(fixture.panel->calls.begin(), fixture.panel->calls.end(), "showMouseFollowingOverlay"), 0);
    // The pending refresh must have run and cleared its slot within 1.3 virtual seconds.
    fixture.shell.advance(1.3);
    EXPECT_FALSE(fixture.state().permissionRefreshWorkItem.has_value());
}

// Nothing is selected, so the question takes the instruction-only path, and the server answers it
// with a 500 error.
TEST(HeldQuestionTest, AFailedInstructionOnlyAnswerEndsWithTheHeldQuestionsErrorText) {
    HeldQuestionFixture fixture;
    fixture.rewriting.server.setHandler([](const RecordedChatRequest&) { return ChatReply::error(500, "{}"); });
    fixture.launch();
    fixture.select("");
    fixture.holdAndRelease("明天天气怎么样");
    // Only a status ends this wait: a result would be wrong here, and the loop would then run out
    // and fail the assertion below.
    for (int step = 0; step < 200 && fixture.panel->statuses.empty(); ++step) {
        fixture.shell.advance(0.1);
        fixture.shell.pumpUntil([&] { return !fixture.panel->statuses.empty(); }, 0.05);
    }
    ASSERT_FALSE(fixture.panel->statuses.empty());

    EXPECT_EQ(fixture.panel->statuses.back().message, zh(Key::statusAnswerFailed));
    EXPECT_TRUE(fixture.panel->statuses.back().isError);
    EXPECT_TRUE(fixture.panel->contextualResults.empty());
    EXPECT_TRUE(fixture.state().isCurrentSessionCancelled);
    const auto failed = fixture.screenReplyLog.events("plain_question_failed");
    ASSERT_EQ(failed.size(), 1u);
    // The failure record names its own source, whereas the release records in the table test carry
    // "none".
    EXPECT_EQ(failed[0]["contextSource"], "instruction_only");
    EXPECT_FALSE(failed[0].contains("errorMessage")) << "plain-text diagnostics are off";
    EXPECT_FALSE(failed[0].contains("voiceInstruction"));
    // The length is logged even though the text is withheld: 明天天气怎么样 has 7 characters.
    EXPECT_EQ(failed[0]["voiceInstructionCharacters"], 7);
}

} // namespace
} // namespace kestrova::testing
