// The waits of a capture inside its main-thread task: the image, which the platform may take off the main thread,
// the text recognition, which runs off the main thread, and the hand-over of the diagnostic event to its logger.
// None is cut short by cancelling the task; each resumes the task on its own executor, which then checks its
// cancellation itself.
#pragma once

#include <memory>
#include <vector>

#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"
#include "KestrovaPlatform/TextRecognition/TextRecognizer.h"

namespace kestrova::screencontext {

// The image that `begin` hands to the completion it is given, or none when none came within `seconds` (one that
// comes later is dropped).
Task<std::shared_ptr<const drawing::Image>> awaitImage(
    std::function<void(ScreenCapturePlatform::ImageCompletion)> begin, double seconds);

// The observations, or the recogniser's error rethrown. A missing recogniser is a TextRecognitionError.
Task<std::vector<RecognizedTextObservation>> recognize(std::shared_ptr<TextRecognizer> recognizer,
                                                       std::shared_ptr<const drawing::Image> image,
                                                       TextRecognitionRequest request);

Task<void> logAndWait(ScreenReplyDiagnosticsLogger& logger, ScreenReplyDiagnosticEvent event);

// The capture settings every recognition of screen text uses.
TextRecognitionRequest screenTextRequest();

} // namespace kestrova::screencontext
