// Text recognition in a still image: the lines found, each with its best candidates and its box normalised to the
// image (0...1, origin at the bottom-left corner, y up). Implementations: TesseractTextRecognizer (real) and
// ScriptedTextRecognizer (tests). Thread-safe; the completion runs once, on any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova {

struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const NormalizedRect&) const = default;
};

struct RecognizedTextCandidate {
    std::string string;
    float confidence = 0; // 0...1
    bool operator==(const RecognizedTextCandidate&) const = default;
};

struct RecognizedTextObservation {
    // Best first; may be empty.
    std::vector<RecognizedTextCandidate> topCandidates;
    NormalizedRect boundingBox;
    bool operator==(const RecognizedTextObservation&) const = default;
};

struct TextRecognitionRequest {
    // Language tags, in order of preference.
    std::vector<std::string> recognitionLanguages{"zh-Hans", "zh-Hant", "en-US"};
    bool accurate = true;
    bool usesLanguageCorrection = true;
};

// Recognition could not run at all (no model, an engine failure); an image without text is not an error.
class TextRecognitionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TextRecognizer {
public:
    using Completion = std::function<void(std::vector<RecognizedTextObservation> observations, std::exception_ptr error)>;

    virtual ~TextRecognizer() = default;
    // Recognises the image off the caller's thread and calls `completion` with the observations in the engine's
    // order, or with the error that stopped it.
    virtual void recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                           Completion completion) = 0;
    // Starts loading what recognising with `request` needs (the models) off the caller's thread and returns at once,
    // so a recognition asked for later does not wait for it. A failure to load is left to that recognition to
    // report. A recogniser with nothing to load does nothing.
    virtual void prepare(const TextRecognitionRequest& request) { (void)request; }
};

} // namespace kestrova
