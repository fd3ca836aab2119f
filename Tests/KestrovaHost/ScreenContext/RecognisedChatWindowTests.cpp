// The screen reply on a drawn chat window read by the real text recogniser. Loading the models and recognising are
// slow under the sanitizers, so the window is recognised once and both captures get that answer.
#include <gtest/gtest.h>

#include <mutex>

#include "KestrovaHost/ScreenContext/ScreenReplyContextCaptureService.h"
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"
#include "ScreenContextFixture.h"
#include "Support/AwaitableRunner.h"
#include "Support/SimulatedChatWindow.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using testing::ScreenContextFixture;
using testing::SimulatedChatWindow;

// Stores the first successful answer of the wrapped recogniser and replays it to later calls. The
// replay looks at neither the image nor the request, so one instance fits one unchanged picture.
class RecognizeOnce final : public TextRecognizer {
public:
    explicit RecognizeOnce(std::shared_ptr<TextRecognizer> inner) : inner_(std::move(inner)) {}

    void recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                   Completion completion) override {
        {
            std::lock_guard lock(mutex_);
            if (answer_) {
                const auto observations = *answer_;
                completion(observations, nullptr);
                return;
            }
        }
        // The callback holds this as a plain pointer, so the wrapper must stay alive until the
        // inner recogniser has answered.
        inner_->recognize(std::move(image), std::move(request),
                          [this, completion](std::vector<RecognizedTextObservation> observations,
                                             std::exception_ptr error) {
                              if (!error) {
                                  // An error is passed on but not stored, so a later call asks the
                                  // inner recogniser again. The copy has to be taken here, before
                                  // the vector is moved into completion.
                                  std::lock_guard lock(mutex_);
                                  answer_ = observations;
                              }
                              completion(std::move(observations), error);
                          });
    }

private:
    std::shared_ptr<TextRecognizer> inner_;
    std::mutex mutex_;
    std::optional<std::vector<RecognizedTextObservation>> answer_;
};

TEST(RecognisedChatWindowTests, StructuredMessagesAndTheCapturedLineWithPrivacyOnAndOff) {
    ScreenContextFixture f;
    const SimulatedChatWindow chat(f.desktop);
    TesseractTextRecognizer::Options options;
    options.moduleFolders = {kestrova::testing::buildPath(KESTROVA_TEXT_RECOGNITION_MODULE_FOLDER)};
    auto recognizer = std::make_shared<RecognizeOnce>(std::make_shared<TesseractTextRecognizer>(options));
    ScreenReplyContextCaptureService service(f.platform(recognizer));
    // Off comes first, so events[0] below belongs to the private capture and events[1] to the
    // plaintext one. The second pass gets the stored observations.
    for (bool plaintext : {false, true}) {
        f.setPlaintextDiagnostics(plaintext);
        const auto context = kestrova::testing::runAwaitable(
            service.capture(chat.application(), chat.inputFrame, std::nullopt, "focused_input_screen_reply"));
        EXPECT_EQ(context.structuredMessages, SimulatedChatWindow::expectedMessages) << "plaintext " << plaintext;
        EXPECT_EQ(context.visibleText, "明天下午开会吗\n好的我会准时到\nPlease bring the report");
        EXPECT_EQ(context.inputFrameInWindow, (ScreenRect{300, 640, 680, 40}));
    }
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        EXPECT_EQ(event.at("event"), "captured");
        EXPECT_EQ(event.at("imageWidth"), 1000);
        EXPECT_EQ(event.at("imageHeight"), 800);
        // The visible text has 7 + 7 + 23 characters and two line feeds, 39 together; the three
        // speaker prefixes add the other 8. The count is logged in both privacy states.
        EXPECT_EQ(event.at("structuredMessagesCharacters"), 47);
    }
    EXPECT_FALSE(events[0].contains("structuredMessages"));
    EXPECT_FALSE(events[0].contains("lines"));
    EXPECT_EQ(events[1].at("structuredMessages"), SimulatedChatWindow::expectedMessages);
    // More than the three lines of visibleText, because recognised text left out of the reply is
    // logged here too. A lower bound is used since a real recogniser may split the text in more
    // than one way.
    EXPECT_GE(events[1].at("lines").size(), 4u);
}

} // namespace
} // namespace kestrova
