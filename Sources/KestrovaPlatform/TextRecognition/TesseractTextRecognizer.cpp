#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

namespace {

struct EngineDeleter {
    void operator()(tesseract::TessBaseAPI* api) const {
        api->End();
        delete api;
    }
};
using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineDeleter>;

// Premultiplied ARGB over white, as 8-bit grey: what the engine reads best.
std::vector<unsigned char> greyOverWhite(const drawing::Image& image) {
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    std::vector<unsigned char> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const std::uint32_t* pixels = image.data();
    for (std::size_t index = 0; index < grey.size(); ++index) {
        const std::uint32_t p = pixels[index];
        const unsigned a = (p >> 24) & 0xFF;
        const unsigned r = ((p >> 16) & 0xFF) + (255 - a);
        const unsigned g = ((p >> 8) & 0xFF) + (255 - a);
        const unsigned b = (p & 0xFF) + (255 - a);
        grey[index] = static_cast<unsigned char>(std::min(255u, (r * 77 + g * 150 + b * 29) >> 8));
    }
    return grey;
}

std::string trimmedLine(const char* text) {
    std::string line = text ? text : "";
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
    while (!line.empty() && isSpace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && isSpace(static_cast<unsigned char>(line[start]))) ++start;
    return line.substr(start);
}

} // namespace

struct TesseractTextRecognizer::Impl {
    std::optional<std::filesystem::path> dataPath;
    std::map<std::string, Engine> engines; // by language string; used on the queue only
    SerialQueue queue{"com.kestrova.text-recognition"};

    tesseract::TessBaseAPI& engine(const std::string& languages) {
        if (auto found = engines.find(languages); found != engines.end()) return *found->second;
        Engine api(new tesseract::TessBaseAPI());
        const std::string path = dataPath ? dataPath->string() : std::string();
        if (api->Init(dataPath ? path.c_str() : nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
            throw TextRecognitionError("the text recognition models \"" + languages + "\" could not be loaded");
        }
        api->SetVariable("preserve_interword_spaces", "1");
        api->SetPageSegMode(tesseract::PSM_AUTO);
        return *engines.emplace(languages, std::move(api)).first->second;
    }

    std::vector<RecognizedTextObservation> run(const drawing::Image& image, const std::string& languages) {
        if (languages.empty()) throw TextRecognitionError("no text recognition model for the requested languages");
        if (image.isEmpty()) return {};
        // The engine's own OpenMP threads spin while they wait; on a busy machine that turns a fraction of a second
        // into minutes, so each recognition runs on this one thread. Its network layers ask for their thread count
        // explicitly, which only the limit on active levels overrides: with none allowed, every parallel region
        // runs on the calling thread (a tenth of the time on a loaded machine).
        omp_set_num_threads(1);
        omp_set_max_active_levels(0);
        tesseract::TessBaseAPI& api = engine(languages);
        const int width = image.pixelWidth();
        const int height = image.pixelHeight();
        const std::vector<unsigned char> grey = greyOverWhite(image);
        api.SetImage(grey.data(), width, height, 1, width);
        // Screen text is large for the engine's page model: at the nominal 72 dpi its layout analysis breaks a
        // Chinese line into strokes, at twice that it keeps the line whole.
        api.SetSourceResolution(static_cast<int>(std::lround(144 * std::max(image.scale(), 1.0))));
        if (api.Recognize(nullptr) != 0) {
            api.Clear();
            throw TextRecognitionError("text recognition failed");
        }
        std::vector<RecognizedTextObservation> observations;
        // Owned through the base class, whose destructor is the library's own: deleting a ResultIterator here
        // would compile its inline destructor into the program and tie the program to the library at exec.
        std::unique_ptr<tesseract::PageIterator> owner(api.GetIterator());
        auto* iterator = static_cast<tesseract::ResultIterator*>(owner.get());
        if (iterator) {
            const auto level = tesseract::RIL_TEXTLINE;
            do {
                std::unique_ptr<char[]> text(iterator->GetUTF8Text(level));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!iterator->BoundingBox(level, &left, &top, &right, &bottom)) continue;
                RecognizedTextObservation observation;
                observation.boundingBox = {static_cast<double>(left) / width,
                                           1.0 - static_cast<double>(bottom) / height,
                                           static_cast<double>(right - left) / width,
                                           static_cast<double>(bottom - top) / height};
                const float confidence = std::clamp(iterator->Confidence(level) / 100.0f, 0.0f, 1.0f);
                observation.topCandidates.push_back({trimmedLine(text.get()), confidence});
                observations.push_back(std::move(observation));
            } while (iterator->Next(level));
        }
        api.Clear();
        return observations;
    }
};

TesseractTextRecognizer::TesseractTextRecognizer(std::optional<std::filesystem::path> dataPath)
    : impl_(std::make_shared<Impl>()) {
    impl_->dataPath = std::move(dataPath);
}

TesseractTextRecognizer::~TesseractTextRecognizer() { impl_->queue.waitUntilIdle(); }

std::string TesseractTextRecognizer::tesseractLanguages(const std::vector<std::string>& languages) {
    std::vector<std::string> models;
    for (const std::string& tag : languages) {
        std::string model;
        if (tag == "zh-Hans" || tag == "zh-CN" || tag == "zh-SG") model = "chi_sim";
        else if (tag == "zh-Hant" || tag == "zh-TW" || tag == "zh-HK") model = "chi_tra";
        else if (tag == "en" || tag.rfind("en-", 0) == 0) model = "eng";
        if (!model.empty() && std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
    }
    std::string joined;
    for (const std::string& model : models) joined += (joined.empty() ? "" : "+") + model;
    return joined;
}

void TesseractTextRecognizer::preload(const std::vector<std::string>& languages) {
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
        completion(std::move(observations), nullptr);
    });
}

} // namespace kestrova
