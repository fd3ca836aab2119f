// The text recognition module: one Tesseract engine (LSTM) per set of models.
#include <algorithm>
#include <memory>
#include <type_traits>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "KestrovaPlatform/TextRecognition/TextRecognitionModule.h"

namespace kestrova::tesseractengine {
namespace {

std::string trimmedLine(const char* text) {
    std::string line = text ? text : "";
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
    while (!line.empty() && isSpace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && isSpace(static_cast<unsigned char>(line[start]))) ++start;
    return line.substr(start);
}

class TesseractEngine final : public TextRecognitionEngine {
public:
    bool load(const std::string& dataPath, const std::string& languages) {
        if (api_.Init(dataPath.empty() ? nullptr : dataPath.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) !=
            0) {
            return false;
        }
        api_.SetVariable("preserve_interword_spaces", "1");
        api_.SetPageSegMode(tesseract::PSM_AUTO);
        return true;
    }

    bool recognize(const TextRecognitionPage& page, std::vector<TextRecognitionLine>& lines,
                   std::string& error) override {
        // The engine's own OpenMP threads spin while they wait; on a busy machine that turns a fraction of a second
        // into minutes, so each recognition runs on this one thread. Its network layers ask for their thread count
        // explicitly, which only the limit on active levels overrides: with none allowed, every parallel region
        // runs on the calling thread (a tenth of the time on a loaded machine).
        omp_set_num_threads(1);
        omp_set_max_active_levels(0);
        api_.SetImage(page.pixels, page.width, page.height, 1, page.bytesPerLine);
        api_.SetSourceResolution(page.sourceResolution);
        if (api_.Recognize(nullptr) != 0) {
            api_.Clear();
            error = "text recognition failed";
            return false;
        }
        std::unique_ptr<tesseract::ResultIterator> iterator(api_.GetIterator());
        if (iterator) {
            const auto level = tesseract::RIL_TEXTLINE;
            do {
                std::unique_ptr<char[]> text(iterator->GetUTF8Text(level));
                TextRecognitionLine line;
                if (!iterator->BoundingBox(level, &line.left, &line.top, &line.right, &line.bottom)) continue;
                line.text = trimmedLine(text.get());
                line.confidence = std::clamp(iterator->Confidence(level) / 100.0f, 0.0f, 1.0f);
                lines.push_back(std::move(line));
            } while (iterator->Next(level));
        }
        api_.Clear();
        return true;
    }

private:
    tesseract::TessBaseAPI api_;
};

} // namespace
} // namespace kestrova::tesseractengine

extern "C" __attribute__((visibility("default"))) kestrova::TextRecognitionEngine*
kestrova_make_text_recognition_engine(const std::string& dataPath, const std::string& languages, std::string& error) {
    auto engine = std::make_unique<kestrova::tesseractengine::TesseractEngine>();
    if (!engine->load(dataPath, languages)) {
        error = "the text recognition models \"" + languages + "\" could not be loaded";
        return nullptr;
    }
    return engine.release();
}

static_assert(std::is_same_v<decltype(&kestrova_make_text_recognition_engine), kestrova::TextRecognitionEngineFactory>);
