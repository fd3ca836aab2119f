// A text recogniser that answers what the test scripted (observations or an error) and records what it was asked.
// Answers at once, on the calling thread. Thread-safe.
#pragma once

#include <mutex>
#include <optional>

#include "KestrovaPlatform/TextRecognition/TextRecognizer.h"

namespace kestrova {

class ScriptedTextRecognizer final : public TextRecognizer {
public:
    struct Request {
        int imageWidth = 0;
        int imageHeight = 0;
        TextRecognitionRequest request;
    };

    void setObservations(std::vector<RecognizedTextObservation> observations);
    void setError(std::string message);
    // Runs before each answer (e.g. to cancel the caller while recognition is under way).
    void setBeforeAnswer(std::function<void()> hook);

    void recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                   Completion completion) override;
    void prepare(const TextRecognitionRequest& request) override;

    std::vector<Request> requests() const;
    // What was asked of the recogniser, in order: "prepare" and "recognize".
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<RecognizedTextObservation> observations_;
    std::optional<std::string> error_;
    std::function<void()> beforeAnswer_;
    std::vector<Request> requests_;
    std::vector<std::string> calls_;
};

} // namespace kestrova
