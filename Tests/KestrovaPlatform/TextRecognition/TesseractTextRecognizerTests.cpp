// Real recognition is slow to load, so one engine serves this program's cases.
#include <gtest/gtest.h>

#include <future>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"

namespace kestrova {
namespace {

// Destroyed before the engine library's own caches at exit, which would otherwise report the models as leaked.
std::unique_ptr<TesseractTextRecognizer> sharedRecognizer;

TesseractTextRecognizer& recognizer() {
    if (!sharedRecognizer) sharedRecognizer = std::make_unique<TesseractTextRecognizer>();
    return *sharedRecognizer;
}

class ReleaseRecognizer : public ::testing::Environment {
public:
    void TearDown() override { sharedRecognizer.reset(); }
};
const auto* const releaseRecognizer = ::testing::AddGlobalTestEnvironment(new ReleaseRecognizer);

std::vector<RecognizedTextObservation> recognize(std::shared_ptr<const drawing::Image> image,
                                                 std::vector<std::string> languages) {
    std::promise<std::vector<RecognizedTextObservation>> promise;
    TextRecognitionRequest request;
    request.recognitionLanguages = std::move(languages);
    recognizer().recognize(std::move(image), request,
                           [&](std::vector<RecognizedTextObservation> observations, std::exception_ptr error) {
                               if (error) promise.set_exception(error);
                               else promise.set_value(std::move(observations));
                           });
    return promise.get_future().get();
}

TEST(TesseractTextRecognizerTests, LanguageTagsMapToModels) {
    EXPECT_EQ(TesseractTextRecognizer::tesseractLanguages({"zh-Hans", "zh-Hant", "en-US"}), "chi_sim+chi_tra+eng");
    EXPECT_EQ(TesseractTextRecognizer::tesseractLanguages({"en-GB", "en"}), "eng");
    EXPECT_EQ(TesseractTextRecognizer::tesseractLanguages({"fr-FR"}), "");
}

TEST(TesseractTextRecognizerTests, ChineseLineWithoutSpacesAndItsBottomLeftBox) {
    auto image = std::make_shared<drawing::Image>(600, 200, 1.0);
    drawing::GroupNode page;
    page.children.push_back(drawing::FillNode{drawing::Shape::rectangle({0, 0, 600, 200}), drawing::Color::white()});
    drawing::TextStyle style;
    style.pointSize = 28;
    style.color = drawing::Color::black();
    page.children.push_back(drawing::TextNode{"今天下午开会", style, {100, 120, 400, 50}, {}, {}});
    drawing::render(page, *image);

    const auto observations = recognize(image, {"zh-Hans", "en-US"});
    ASSERT_EQ(observations.size(), 1u);
    ASSERT_FALSE(observations[0].topCandidates.empty());
    EXPECT_EQ(observations[0].topCandidates[0].string, "今天下午开会");
    EXPECT_GT(observations[0].topCandidates[0].confidence, 0.5f);
    EXPECT_LE(observations[0].topCandidates[0].confidence, 1.0f);
    const NormalizedRect box = observations[0].boundingBox;
    // The text sits in the lower half of the image (y up), starting near x = 100 of 600.
    EXPECT_NEAR(box.x, 100.0 / 600, 0.03);
    EXPECT_GT(box.y, 0.05);
    EXPECT_LT(box.y + box.height, 0.5);
}

TEST(TesseractTextRecognizerTests, NoModelForTheLanguagesIsAnError) {
    auto image = std::make_shared<drawing::Image>(10, 10, 1.0);
    EXPECT_THROW(recognize(image, {"fr-FR"}), TextRecognitionError);
}

} // namespace
} // namespace kestrova
