// Recognition through the engine module: real recognition is slow to load, so one engine serves this program's
// cases. And without a usable module: every recognition fails as not available, said once, and the process goes on.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <future>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"
#include "Support/UnusableModules.h"

namespace kestrova {
namespace {

// Destroyed before the engine library's own caches at exit, which would otherwise report the models as leaked.
std::unique_ptr<TesseractTextRecognizer> sharedRecognizer;

// The given folder becomes the sole entry of the list, so a case with its own folder does not also
// name the built module's.
TesseractTextRecognizer::Options moduleOptions(std::filesystem::path folder = kestrova::testing::buildPath(KESTROVA_TEXT_RECOGNITION_MODULE_FOLDER)) {
    TesseractTextRecognizer::Options options;
    options.moduleFolders = {std::move(folder)};
    return options;
}

// Made at the first call, so a run filtered to cases that don't use it never constructs it.
TesseractTextRecognizer& recognizer() {
    if (!sharedRecognizer) sharedRecognizer = std::make_unique<TesseractTextRecognizer>(moduleOptions());
    return *sharedRecognizer;
}

// googletest calls TearDown after the last test but before main returns, and so ahead of the
// destructors of static objects.
class ReleaseRecognizer : public ::testing::Environment {
public:
    void TearDown() override { sharedRecognizer.reset(); }
};
// googletest takes ownership of the environment, so nothing here deletes it. Initialising a
// namespace-scope variable registers it before the tests run.
const auto* const releaseRecognizer = ::testing::AddGlobalTestEnvironment(new ReleaseRecognizer);

// Turns the completion callback into a blocking call: the future waits for the callback, then
// returns its observations or rethrows its error. The callback may hold the local promise by
// reference because this frame stays until the promise has been set.
std::vector<RecognizedTextObservation> recognize(TesseractTextRecognizer& recognizer,
                                                 std::shared_ptr<const drawing::Image> image,
                                                 std::vector<std::string> languages) {
    std::promise<std::vector<RecognizedTextObservation>> promise;
    TextRecognitionRequest request;
    request.recognitionLanguages = std::move(languages);
    recognizer.recognize(std::move(image), request,
                           [&](std::vector<RecognizedTextObservation> observations, std::exception_ptr error) {
                               if (error) promise.set_exception(error);
                               else promise.set_value(std::move(observations));
                           });
    return promise.get_future().get();
}

std::vector<RecognizedTextObservation> recognize(std::shared_ptr<const drawing::Image> image,
                                                 std::vector<std::string> languages) {
    return recognize(recognizer(), std::move(image), std::move(languages));
}

// The error's message, or "" when there was none.
std::string recognitionError(TesseractTextRecognizer& recognizer, std::vector<std::string> languages) {
    // Only TextRecognitionError becomes text; another exception passes through and fails the test.
    // The blank image is enough because the callers care about the error, not about what was read.
    try {
        recognize(recognizer, std::make_shared<drawing::Image>(10, 10, 1.0), std::move(languages));
    } catch (const TextRecognitionError& error) {
        return error.what();
    }
    return "";
}

TEST(TesseractTextRecognizerTests, LanguageTagsMapToModels) {
    EXPECT_EQ(TesseractTextRecognizer::tesseractLanguages({"zh-Hans", "zh-Hant", "en-US"}), "chi_sim+chi_tra+eng");
    // Two tags with the same model give it once, not "eng+eng".
    EXPECT_EQ(TesseractTextRecognizer::tesseractLanguages({"en-GB", "en"}), "eng");
    // A tag without a model is dropped, and with none left the result is empty; recognition then
    // fails, as NoModelForTheLanguagesIsAnError checks.
    EXPECT_EQ(TesseractTextRecognizer::tesseractLanguages({"fr-FR"}), "");
}

TEST(TesseractTextRecognizerTests, ChineseLineWithoutSpacesAndItsBottomLeftBox) {
    auto image = std::make_shared<drawing::Image>(600, 200, 1.0);
    drawing::GroupNode page;
    // The fill precedes the text in the group, so the black glyphs are drawn over white.
    page.children.push_back(drawing::FillNode{drawing::Shape::rectangle({0, 0, 600, 200}), drawing::Color::white()});
    drawing::TextStyle style;
    style.pointSize = 28;
    style.color = drawing::Color::black();
    page.children.push_back(drawing::TextNode{"今天下午开会", style, {100, 120, 400, 50}, {}, {}});
    drawing::render(page, *image);

    const auto observations = recognize(image, {"zh-Hans", "en-US"});
    // The engine came in with the module, at the first recognition.
    void* engine = ::dlopen("libtesseract.so.5", RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only for a library already in the process, so the check cannot
    // load the engine itself.
    EXPECT_NE(engine, nullptr);
    // A successful RTLD_NOLOAD open still adds a reference, which is given back here.
    if (engine) ::dlclose(engine);
    ASSERT_EQ(observations.size(), 1u);
    ASSERT_FALSE(observations[0].topCandidates.empty());
    EXPECT_EQ(observations[0].topCandidates[0].string, "今天下午开会");
    EXPECT_GT(observations[0].topCandidates[0].confidence, 0.5f);
    EXPECT_LE(observations[0].topCandidates[0].confidence, 1.0f);
    const NormalizedRect box = observations[0].boundingBox;
    // The text sits in the lower half of the image (y up), starting near x = 100 of 600.
    EXPECT_NEAR(box.x, 100.0 / 600, 0.03);
    // The text's frame runs from 120 to 170 down a 200-high image; counted from the bottom that is
    // 30/200 = 0.15 to 80/200 = 0.4, inside these bounds.
    EXPECT_GT(box.y, 0.05);
    EXPECT_LT(box.y + box.height, 0.5);
}

TEST(TesseractTextRecognizerTests, NoModelForTheLanguagesIsAnError) {
    auto image = std::make_shared<drawing::Image>(10, 10, 1.0);
    EXPECT_THROW(recognize(image, {"fr-FR"}), TextRecognitionError);
}

TEST(TesseractTextRecognizerTests, WithoutAUsableModuleEveryRecognitionFailsAsNotAvailableSaidOnce) {
    for (const testing::UnusableModule& test : testing::unusableModules("kestrova_text_recognition.so")) {
        SCOPED_TRACE(test.name);
        testing::TemporaryDirectory folder;
        testing::placeModule(test, folder.path(), "kestrova_text_recognition.so");
        // A new console for each module, so the count below covers one recogniser only.
        auto console = std::make_shared<CapturingConsole>();
        TesseractTextRecognizer::Options options = moduleOptions(folder.path());
        options.console = console;
        TesseractTextRecognizer unavailable(options);

        // The second attempt must carry the full reason again, although the console gets its line
        // just once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string error = recognitionError(unavailable, {"en-US"});
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(error.rfind("text recognition is not available: ", 0), 0U) << error;
            EXPECT_NE(error.find(test.reason), std::string::npos) << error;
        }
        EXPECT_THROW(unavailable.preload({"en-US"}), TextRecognitionError);
        // Two recognitions and one preload have failed by now, and together they may leave one
        // line.
        ASSERT_EQ(console->errorLines().size(), 1U);
        EXPECT_NE(console->errorLines()[0].find("text recognition is not available"), std::string::npos);
    }
}

TEST(TesseractTextRecognizerTests, PreparingLoadsTheModelsAheadOfTheRecognitionWithoutWaitingForThem) {
    const std::filesystem::path installed = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
    if (!std::filesystem::exists(installed)) GTEST_SKIP() << "no English model at " << installed;
    testing::TemporaryDirectory models;
    // A private copy, so the model can be deleted later without touching the installed one.
    std::filesystem::copy_file(installed, models / "eng.traineddata");
    TesseractTextRecognizer::Options options = moduleOptions();
    options.dataPath = models.path();
    // A recogniser of its own: the shared one may have loaded the English model already, which
    // would prove nothing about prepare().
    TesseractTextRecognizer prepared(options);

    // The recogniser's queue is held by a recognition still in its completion: preparing returns all the same.
    std::promise<void> holding;
    std::promise<void> release;
    TextRecognitionRequest noModel;
    noModel.recognitionLanguages = {"fr-FR"};
    // With no French model this recognition fails, but its completion still runs, and it blocks
    // there until `release` is set.
    prepared.recognize(std::make_shared<drawing::Image>(10, 10, 1.0), noModel,
                       [&](std::vector<RecognizedTextObservation>, std::exception_ptr) {
                           holding.set_value();
                           release.get_future().wait();
                       });
    // Waits until the completion has begun, so the queue is certainly occupied when prepare() is
    // called.
    holding.get_future().wait();
    TextRecognitionRequest english;
    english.recognitionLanguages = {"en-US"};
    // If prepare() waited for the queue, the test would hang here, since `release` is set only
    // afterwards.
    prepared.prepare(english);
    release.set_value();

    // Once the queue has passed the load, the model's file can go: the recognition finds the model loaded.
    EXPECT_NE(recognitionError(prepared, {"fr-FR"}), "");
    // The failing French request above was queued behind the load, so its return means the load is
    // over. With the file gone, a recognition that had to load the model now would fail.
    std::filesystem::remove(models / "eng.traineddata");
    auto image = std::make_shared<drawing::Image>(600, 200, 1.0);
    drawing::GroupNode page;
    page.children.push_back(drawing::FillNode{drawing::Shape::rectangle({0, 0, 600, 200}), drawing::Color::white()});
    drawing::TextStyle style;
    style.pointSize = 28;
    style.color = drawing::Color::black();
    page.children.push_back(drawing::TextNode{"Invoices due Friday", style, {60, 120, 500, 50}, {}, {}});
    drawing::render(page, *image);
    const auto observations = recognize(prepared, image, {"en-US"});
    ASSERT_EQ(observations.size(), 1u);
    ASSERT_FALSE(observations[0].topCandidates.empty());
    EXPECT_EQ(observations[0].topCandidates[0].string, "Invoices due Friday");
}

TEST(TesseractTextRecognizerTests, ModelsMissingFromTheDataFolderAreAnErrorFromTheModule) {
    testing::TemporaryDirectory models;
    TesseractTextRecognizer::Options options = moduleOptions();
    options.dataPath = models.path();
    TesseractTextRecognizer withoutModels(options);
    // The module itself loads here and the data folder is empty, so the message names the missing
    // model and lacks the "not available" prefix.
    EXPECT_EQ(recognitionError(withoutModels, {"en-US"}), "the text recognition models \"eng\" could not be loaded");
}

} // namespace
} // namespace kestrova
