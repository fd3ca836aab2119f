/*
 * Turns an image into text observations by handing a grey copy of it to an engine made by the
 * loadable module. The public calls work out the language string on the caller's thread and do the
 * rest on one serial queue, so the engine cache and the module state need no lock. Failures travel
 * through the queue's jobs as exceptions: recognize() passes them to the completion, preload()
 * rethrows them to its caller and prepare() drops them.
 */
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/TextRecognition/TextRecognitionModule.h"

namespace kestrova {

namespace {

// Premultiplied ARGB over white, as 8-bit grey: what the engine reads best.
std::vector<unsigned char> greyOverWhite(const drawing::Image& image) {
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    std::vector<unsigned char> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const std::uint32_t* pixels = image.data();
    for (std::size_t index = 0; index < grey.size(); ++index) {
        const std::uint32_t p = pixels[index];
        const unsigned a = (p >> 24) & 0xFF;
        // The colour is already multiplied by alpha, so adding 255 - a lays it over white:
        // half-transparent black 0x80000000 has a = 128 and gives 127 in each channel.
        const unsigned r = ((p >> 16) & 0xFF) + (255 - a);
        const unsigned g = ((p >> 8) & 0xFF) + (255 - a);
        const unsigned b = (p & 0xFF) + (255 - a);
        // The weights add up to 256, so the shift brings the sum back to 0...255. The clamp
        // catches pixels whose colour exceeds their alpha, which would otherwise wrap in the cast.
        grey[index] = static_cast<unsigned char>(std::min(255u, (r * 77 + g * 150 + b * 29) >> 8));
    }
    return grey;
}

} // namespace

struct TesseractTextRecognizer::Impl {
    Options options;
    // Used on the queue only.
    std::map<std::string, std::unique_ptr<TextRecognitionEngine>> engines; // by language string
    // At most one of factory and moduleError is ever set; while both are empty, the next call
    // looks for the module.
    TextRecognitionEngineFactory factory = nullptr;
    std::optional<std::string> moduleError;
    // Declared last, so it is destroyed before the engines its jobs use.
    SerialQueue queue{"com.kestrova.text-recognition"};

    // The module is looked for once; when it is not there, that is said once and every recognition fails alike.
    TextRecognitionEngineFactory engineFactory() {
        if (factory) return factory;
        if (!moduleError) {
            const ModuleEntryPoint module =
                openModuleEntryPoint(options.moduleFolders, textRecognitionModuleFileName,
                                     textRecognitionModuleFactoryName);
            if (module.entry) {
                // Nothing checks this cast at run time; a static_assert beside the module's
                // function holds its type to TextRecognitionEngineFactory.
                factory = reinterpret_cast<TextRecognitionEngineFactory>(module.entry);
                return factory;
            }
            moduleError = "text recognition is not available: " + module.error;
            if (options.console) options.console->writeErrorLine("kestrova: " + *moduleError);
        }
        throw TextRecognitionError(*moduleError);
    }

    // The cache goes by the exact string, so "chi_sim+eng" and "eng+chi_sim" get separate engines.
    // A failed load is not stored, so the next call tries again. The reference stays valid because
    // entries are never erased.
    TextRecognitionEngine& engine(const std::string& languages) {
        if (auto found = engines.find(languages); found != engines.end()) return *found->second;
        const TextRecognitionEngineFactory make = engineFactory();
        std::string error;
        std::unique_ptr<TextRecognitionEngine> made(
            make(options.dataPath ? options.dataPath->string() : std::string(), languages, error));
        if (!made) throw TextRecognitionError(error);
        return *engines.emplace(languages, std::move(made)).first->second;
    }

    std::vector<RecognizedTextObservation> run(const drawing::Image& image, const std::string& languages) {
        // Checked before the image, so an empty image with no usable language is still an error.
        if (languages.empty()) throw TextRecognitionError("no text recognition model for the requested languages");
        if (image.isEmpty()) return {};
        TextRecognitionEngine& api = engine(languages);
        const int width = image.pixelWidth();
        const int height = image.pixelHeight();
        const std::vector<unsigned char> grey = greyOverWhite(image);
        TextRecognitionPage page;
        // The page only borrows the buffer, so grey must outlive the recognize() call.
        page.pixels = grey.data();
        page.width = width;
        page.height = height;
        // One byte per pixel and no padding, as greyOverWhite() packs the rows.
        page.bytesPerLine = width;
        // Screen text is large for the engine's page model: at the nominal 72 dpi its layout analysis breaks a
        // Chinese line into strokes, at twice that it keeps the line whole.
        page.sourceResolution = static_cast<int>(std::lround(144 * std::max(image.scale(), 1.0)));
        std::vector<TextRecognitionLine> lines;
        std::string error;
        if (!api.recognize(page, lines, error)) throw TextRecognitionError(error);
        std::vector<RecognizedTextObservation> observations;
        observations.reserve(lines.size());
        for (TextRecognitionLine& line : lines) {
            RecognizedTextObservation observation;
            // Lines are measured down from the top, observations up from the bottom, so y comes
            // from the line's bottom edge. In a 200 x 100 image, left 20, top 10, right 120,
            // bottom 30 becomes x 0.1, y 0.7, width 0.5, height 0.2.
            observation.boundingBox = {static_cast<double>(line.left) / width,
                                       1.0 - static_cast<double>(line.bottom) / height,
                                       static_cast<double>(line.right - line.left) / width,
                                       static_cast<double>(line.bottom - line.top) / height};
            observation.topCandidates.push_back({std::move(line.text), line.confidence});
            observations.push_back(std::move(observation));
        }
        return observations;
    }
};

TesseractTextRecognizer::TesseractTextRecognizer() : TesseractTextRecognizer(Options{}) {}

TesseractTextRecognizer::TesseractTextRecognizer(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

// impl_ is released only after the wait, so jobs already queued can still lock it and do their
// work.
TesseractTextRecognizer::~TesseractTextRecognizer() { impl_->queue.waitUntilIdle(); }

std::string TesseractTextRecognizer::tesseractLanguages(const std::vector<std::string>& languages) {
    std::vector<std::string> models;
    for (const std::string& tag : languages) {
        std::string model;
        if (tag == "zh-Hans" || tag == "zh-CN" || tag == "zh-SG") model = "chi_sim";
        else if (tag == "zh-Hant" || tag == "zh-TW" || tag == "zh-HK") model = "chi_tra";
        else if (tag == "en" || tag.rfind("en-", 0) == 0) model = "eng";
        // Keeps the caller's order and drops repeats: zh-CN, en-GB, zh-Hans, fr gives
        // "chi_sim+eng".
        if (!model.empty() && std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
    }
    std::string joined;
    for (const std::string& model : models) joined += (joined.empty() ? "" : "+") + model;
    return joined;
}

void TesseractTextRecognizer::preload(const std::vector<std::string>& languages) {
    // Carries an exception out of the queue's job, to be rethrown on the caller's thread.
    std::exception_ptr failure;
    const std::string joined = tesseractLanguages(languages);
    impl_->queue.sync([&] {
        try {
            if (joined.empty()) throw TextRecognitionError("no text recognition model for the requested languages");
            impl_->engine(joined);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void TesseractTextRecognizer::prepare(const TextRecognitionRequest& request) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->queue.async([weak, languages = tesseractLanguages(request.recognitionLanguages)] {
        auto impl = weak.lock();
        if (!impl || languages.empty()) return;
        try {
            impl->engine(languages);
        } catch (...) {
            // The recognition that needs the models meets the same failure and reports it.
        }
    });
}

void TesseractTextRecognizer::recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                                        Completion completion) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->queue.async([weak, image = std::move(image), languages = tesseractLanguages(request.recognitionLanguages),
                        completion = std::move(completion)] {
        auto impl = weak.lock();
        if (!impl || !image) {
            completion({}, std::make_exception_ptr(TextRecognitionError("no image to recognise")));
            return;
        }
        std::vector<RecognizedTextObservation> observations;
        try {
            observations = impl->run(*image, languages);
        } catch (...) {
            completion({}, std::current_exception());
            return;
        }
        // Outside the try block, so an exception thrown by the completion cannot make it run a
        // second time.
        completion(std::move(observations), nullptr);
    });
}

} // namespace kestrova
