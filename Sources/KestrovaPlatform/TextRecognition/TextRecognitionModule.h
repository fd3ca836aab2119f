// The text recognition module's entry point, shared by the module (TextRecognitionTesseract) and
// TesseractTextRecognizer, which opens it on the first recognition: Tesseract, Leptonica and the OpenMP runtime are
// mapped only by a process that reads text from an image. Plain types only cross the boundary; errors come back as
// text, never as exceptions.
#pragma once

#include <string>
#include <vector>

namespace kestrova {

// An 8-bit grey page, rows top to bottom.
struct TextRecognitionPage {
    const unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
    // Dots per inch the engine assumes for the page's text.
    int sourceResolution = 72;
};

// One line of text found, its box in pixels from the top-left corner, its confidence 0...1.
struct TextRecognitionLine {
    std::string text;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    float confidence = 0;
};

// The engine of one set of models. One thread at a time.
class TextRecognitionEngine {
public:
    virtual ~TextRecognitionEngine() = default;
    // The page's lines in reading order; false with `error` set when the engine failed.
    virtual bool recognize(const TextRecognitionPage& page, std::vector<TextRecognitionLine>& lines,
                           std::string& error) = 0;
};

// Loads the models `languages` names ("chi_sim+eng") from `dataPath` (empty: the engine's installed default);
// null with `error` set when they cannot be loaded.
using TextRecognitionEngineFactory = TextRecognitionEngine* (*)(const std::string& dataPath,
                                                                const std::string& languages, std::string& error);

inline constexpr const char* textRecognitionModuleFactoryName = "kestrova_make_text_recognition_engine";
inline constexpr const char* textRecognitionModuleFileName = "kestrova_text_recognition.so";

} // namespace kestrova
