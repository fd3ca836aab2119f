// A screen reply that ends with an error, on the simulated desktop with the loopback recogniser: the instruction's
// recogniser stops with it, so the microphone is released and the next press starts afresh instead of finishing
// (and typing) the failed session's instruction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "DictationTestSupport.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"

namespace kestrova::testing {
namespace {

using Step = LoopbackRecognizerServer::Step;
using Key = VoiceInterfaceStringKey;

constexpr const char* instruction = "回复说我晚点到";

// The simulated screen, except that a window's image is held until the test lets the capture fail: the session is
// recording its instruction by then.
class HeldWindowCapture final : public ScreenCapturePlatform {
public:
    explicit HeldWindowCapture(std::shared_ptr<SimulatedScreenCapture> screen) : screen_(std::move(screen)) {}

    bool preflightScreenCaptureAccess() const override { return true; }
    bool requestScreenCaptureAccess() override { return true; }
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() const override {
        return screen_->onScreenWindowList();
    }
    std::optional<ShareableContent> shareableContent() override { return screen_->shareableContent(); }
    std::shared_ptr<const drawing::Image> captureDisplay(const DisplayCaptureRequest& request) override {
        return screen_->captureDisplay(request);
    }
    std::shared_ptr<const drawing::Image> captureWindow(const WindowCaptureRequest& request) override {
        return screen_->captureWindow(request);
    }
    void beginWindowCapture(const WindowCaptureRequest&, ImageCompletion completion) override {
        held_ = std::move(completion);
    }

    bool isHolding() const { return static_cast<bool>(held_); }
    // Answers the held capture with no image, from another thread, as a capture thread would.
    void fail() {
        auto completion = std::move(held_);
        held_ = nullptr;
        std::thread([completion] { completion(nullptr); }).join();
    }

private:
    std::shared_ptr<SimulatedScreenCapture> screen_;
    ImageCompletion held_;
};

TEST(ScreenReplyEndToEnd, AFailedCaptureStopsTheRecogniserAndTheNextPressInsertsNothingOfIt) {
    DictationFixture f;
    // The editor's window is on the screen, but its image never comes: the capture fails ("capture failed").
    auto display = std::make_shared<SimulatedDisplay>();
    auto screen = std::make_shared<HeldWindowCapture>(
        std::make_shared<SimulatedScreenCapture>(f.insertion, *display, ::getpid()));
    const auto base = f.configure;
    f.configure = [&](AppDelegate::Platform& platform) {
        base(platform);
        platform.screenCapture = screen;
    };
    // The instruction's session would answer its text at the end; a later session answers the same.
    LoopbackRecognizerServer::Script script;
    script.steps.push_back(Step::reply(Step::Trigger::afterAudioFrames,
                                       LoopbackRecognizerServer::sliceReply(1, 0, instruction), 2));
    script.steps.push_back(
        Step::reply(Step::Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, instruction, true)));
    f.rig->server.setDefaultScript(script);
    // Spoken at the microphone's own pace, so the session would stream on for seconds.
    f.rig->play(f.speech("reply that I will be late"), SimulatedAudioPacing::realTime);
    f.answerModel({{{instruction}, ChatReply::text("我晚点到。")}});
    f.launch();

    // A long press: the instruction is recorded while the window capture runs.
    f.desktop.pressKey(DictationFixture::shortcutKey);
    f.advance(0.7);
    ASSERT_TRUE(f.pumpUntil([&] { return screen->isHolding(); })) << "the window capture never started";
    ASSERT_TRUE(f.waitUntilServerHeardAudio()) << "the recogniser never streamed";
    screen->fail();
    ASSERT_TRUE(f.pumpUntil([&] {
        for (const auto& status : f.panel->statuses) {
            if (status.isError) return true;
        }
        return false;
    })) << "the capture error was never shown";
    EXPECT_EQ(f.panel->statuses.back().message, zh(Key::statusScreenReplyFailed));

    // The recogniser's connection ends and no audio reaches it afterwards.
    EXPECT_TRUE(f.pumpUntil([&] { return f.rig->server.connection(0).finished; }, 10))
        << "the recogniser kept streaming after the session ended";
    EXPECT_TRUE(f.pumpUntil([&] { return !f.rig->engine->isRunning(); }, 10)) << "the microphone was not released";
    const std::size_t framesAtEnd = f.rig->server.connection(0).audioFrames.size();
    f.pumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(f.rig->server.connection(0).audioFrames.size(), framesAtEnd);
    EXPECT_EQ(f.recognizerState(), RealtimeTranscriptionState::idle);

    // Letting go and pressing once more starts a new dictation; nothing of the failed instruction is typed.
    f.desktop.releaseKey(DictationFixture::shortcutKey);
    f.advance(0.3);
    f.pressShortcut();
    EXPECT_TRUE(f.pumpUntil([&] { return f.rig->server.connectionCount() >= 2; }, 10))
        << "the press did not start a new session";
    f.advance(1.0);
    EXPECT_EQ(f.fieldText(), "");
    f.pressEscape();
    f.advance(2.0);
    EXPECT_EQ(f.fieldText(), "");
}

} // namespace
} // namespace kestrova::testing
