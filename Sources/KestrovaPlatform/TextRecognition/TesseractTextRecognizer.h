// Text recognition with Tesseract (LSTM engine). The engine lives in a loadable module (TextRecognitionModule.h),
// opened on the recogniser's queue at the first recognition or preload, so a process that never reads text from an
// image maps neither Tesseract, Leptonica nor the OpenMP runtime. Without the module every recognition fails with a
// TextRecognitionError ("text recognition is not available: ..."), said once on the error stream; the process goes
// on. Loading the models takes seconds, so an engine is made once per language set, on first use, and reused for
// every image after; recognitions run one at a time on the recogniser's own serial queue, never on the caller's
// thread. Language tags map to models: "zh-Hans" chi_sim, "zh-Hant" chi_tra, "en-US" (any "en") eng; tags without a
// model are left out. Chinese text keeps its own spacing (preserve_interword_spaces), so no spaces appear between
// Chinese characters.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/LoadableModule.h"
#include "KestrovaPlatform/TextRecognition/TextRecognizer.h"

namespace kestrova {

class TesseractTextRecognizer final : public TextRecognizer {
public:
    struct Options {
        // The folder with the .traineddata files; none: Tesseract's installed default.
        std::optional<std::filesystem::path> dataPath;
        // Searched in order for the module.
        std::vector<std::filesystem::path> moduleFolders = programModuleFolders();
        // Where a missing module is said.
        std::shared_ptr<ConsoleSink> console = kestrova::console();
    };

    TesseractTextRecognizer();
    explicit TesseractTextRecognizer(Options options);
    // Waits for a recognition in progress.
    ~TesseractTextRecognizer() override;
    TesseractTextRecognizer(const TesseractTextRecognizer&) = delete;
    TesseractTextRecognizer& operator=(const TesseractTextRecognizer&) = delete;

    void recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                   Completion completion) override;
    // Queues the models' load ahead of any later recognition on the same queue.
    void prepare(const TextRecognitionRequest& request) override;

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
