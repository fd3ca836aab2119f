// Text recognition with Tesseract (LSTM engine). Loading the models takes seconds, so an engine is made once per
// language set, on first use, and reused for every image after; recognitions run one at a time on the recogniser's
// own serial queue, never on the caller's thread. Language tags map to models: "zh-Hans" chi_sim, "zh-Hant" chi_tra,
// "en-US" (any "en") eng; tags without a model are left out. Chinese text keeps its own spacing
// (preserve_interword_spaces), so no spaces appear between Chinese characters.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaPlatform/TextRecognition/TextRecognizer.h"

namespace kestrova {

class TesseractTextRecognizer final : public TextRecognizer {
public:
    // `dataPath`: the folder with the .traineddata files; none: Tesseract's installed default.
    explicit TesseractTextRecognizer(std::optional<std::filesystem::path> dataPath = std::nullopt);
    // Waits for a recognition in progress.
    ~TesseractTextRecognizer() override;
    TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
    TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

    void recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                   Completion completion) override;

    // Loads the models of `languages` now (on the calling thread, waiting for the queue), so a later recognition
    // does not pay for it. Throws TextRecognitionError when they cannot be loaded.
    void preload(const std::vector<std::string>& languages);

    // The Tesseract language string for the tags ("chi_sim+chi_tra+eng"); empty when no tag has a model.
    static std::string tesseractLanguages(const std::vector<std::string>& languages);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova
