/*
 * Answers text recognition requests with results set beforehand and records what it was asked. The
 * setters, the recorded lists and recognize share one mutex, which is released before outside code
 * is called.
 */
#include "KestrovaPlatform/TextRecognition/ScriptedTextRecognizer.h"

namespace kestrova {

void ScriptedTextRecognizer::setObservations(std::vector<RecognizedTextObservation> observations) {
    std::lock_guard lock(mutex_);
    observations_ = std::move(observations);
    // Clears an earlier error, which would otherwise take precedence over the new observations in
    // recognize.
    error_.reset();
}

void ScriptedTextRecognizer::setError(std::string message) {
    std::lock_guard lock(mutex_);
    error_ = std::move(message);
}

void ScriptedTextRecognizer::setBeforeAnswer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeAnswer_ = std::move(hook);
}

// Answers on the calling thread, before it returns. A null image is recorded with a size of 0 by
// 0.
void ScriptedTextRecognizer::recognize(std::shared_ptr<const drawing::Image> image, TextRecognitionRequest request,
                                       Completion completion) {
    std::vector<RecognizedTextObservation> observations;
    std::optional<std::string> error;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({image ? image->pixelWidth() : 0, image ? image->pixelHeight() : 0, std::move(request)});
        calls_.push_back("recognize");
        // Copied before the hook runs, so a hook that changes the script affects the next call and
        // not this one. Hook and completion run unlocked and may call back into this object.
        observations = observations_;
        error = error_;
        hook = beforeAnswer_;
    }
    if (hook) hook();
    if (error) {
        completion({}, std::make_exception_ptr(TextRecognitionError(*error)));
    } else {
        completion(std::move(observations), nullptr);
    }
}

void ScriptedTextRecognizer::prepare(const TextRecognitionRequest&) {
    std::lock_guard lock(mutex_);
    calls_.push_back("prepare");
}

std::vector<std::string> ScriptedTextRecognizer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedTextRecognizer::Request> ScriptedTextRecognizer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace kestrova
