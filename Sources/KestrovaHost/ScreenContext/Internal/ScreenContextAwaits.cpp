/*
 * Turns the callback interfaces for images, text recognition and logging into awaitable tasks.
 * Each wait wraps the coroutine's completion handler in shared ownership, starts the operation,
 * and posts the answer to the task's executor, so the coroutine does not continue on the
 * callback's thread. The image wait also races a timer, with one shared flag deciding the winner.
 */
#include "KestrovaHost/ScreenContext/Internal/ScreenContextAwaits.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrova::screencontext {
namespace asio = boost::asio;

namespace {

// Resumes the awaiting task on its own executor, from whichever thread the callback runs on.
template <typename Handler>
auto resumer(Handler&& handler) {
    // The completion handler is move-only, while callbacks may be stored in copyable wrappers such
    // as std::function, so it lives behind a shared pointer. It may be invoked only once.
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    // Tracked work keeps the execution context from running out of work and returning while the
    // answer is still pending elsewhere.
    auto executor = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
    return [shared, executor](auto... values) mutable {
        asio::post(executor, [shared, values...]() mutable { (*shared)(std::move(values)...); });
    };
}

// Carries both callback arguments as one result, so that recognize() can decide after resuming
// whether to throw or return.
struct RecognitionOutcome {
    std::vector<RecognizedTextObservation> observations;
    std::exception_ptr error;
};

} // namespace

TextRecognitionRequest screenTextRequest() {
    TextRecognitionRequest request;
    request.recognitionLanguages = {"zh-Hans", "zh-Hant", "en-US"};
    request.accurate = true;
    request.usesLanguageCorrection = true;
    return request;
}

Task<std::shared_ptr<const drawing::Image>> awaitImage(
    std::function<void(ScreenCapturePlatform::ImageCompletion)> begin, double seconds) {
    using Image = std::shared_ptr<const drawing::Image>;
    auto initiation = [seconds](auto handler, std::function<void(ScreenCapturePlatform::ImageCompletion)> start) {
        auto shared = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
        auto executor =
            asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
        // Whichever comes first, the image or the deadline, resumes the task; the other finds it answered.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // Going through a floating-point duration keeps fractions of a second: 2.5 becomes
        // 2,500,000,000 nanoseconds.
        auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                        std::chrono::duration<double>(seconds)));
        // The handler holds the timer itself, which keeps it alive until the wait ends. A
        // cancelled wait arrives with an error and leaves before touching the flag.
        timer->async_wait([shared, answered, timer](const boost::system::error_code& error) {
            if (error || answered->exchange(true)) return;
            (*shared)(Image{});
        });
        // The completion may come from another thread, so it only posts. The flag check, the
        // timer's cancellation and the resumption then run on the task's executor, as a timer must
        // not be used from several threads at once.
        start([shared, answered, timer, executor](Image image) {
            asio::post(executor, [shared, answered, timer, image = std::move(image)]() mutable {
                // True when the deadline or an earlier image has already resumed the task; a
                // second resumption would be invalid, so this image is dropped.
                if (answered->exchange(true)) return;
                // Ends the wait early, so the timer does not hold its handler and tracked work
                // until the deadline.
                timer->cancel();
                (*shared)(std::move(image));
            });
        });
    };
    // Started apart from the await: g++ 12 mishandles temporaries inside a co_await expression.
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Image)>(initiation, asio::use_awaitable,
                                                                                      std::move(begin));
    Image image = co_await std::move(operation);
    co_return image;
}

Task<std::vector<RecognizedTextObservation>> recognize(std::shared_ptr<TextRecognizer> recognizer,
                                                       std::shared_ptr<const drawing::Image> image,
                                                       TextRecognitionRequest request) {
    // Checked before the initiation below dereferences the recogniser.
    if (!recognizer) throw TextRecognitionError("text recognition is not available");
    auto initiation = [recognizer](auto handler, std::shared_ptr<const drawing::Image> picture,
                                   TextRecognitionRequest settings) {
        auto resume = resumer(std::move(handler));
        recognizer->recognize(std::move(picture), std::move(settings),
                              [resume](std::vector<RecognizedTextObservation> observations,
                                       std::exception_ptr error) mutable {
                                  // The resumer copies its values into the posted function, so a
                                  // shared pointer spares copying the whole list of observations.
                                  resume(std::make_shared<RecognitionOutcome>(
                                      RecognitionOutcome{std::move(observations), error}));
                              });
    };
    // Started apart from the await: g++ 12 mishandles temporaries inside a co_await expression.
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::shared_ptr<RecognitionOutcome>)>(
        initiation, asio::use_awaitable, std::move(image), std::move(request));
    std::shared_ptr<RecognitionOutcome> outcome = co_await std::move(operation);
    // An error takes precedence: observations delivered with it are discarded.
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(outcome->observations);
}

// Resumes when the logger calls back, which passes no result. The logger is captured by reference
// and must live until then.
Task<void> logAndWait(ScreenReplyDiagnosticsLogger& logger, ScreenReplyDiagnosticEvent event) {
    auto initiation = [&logger](auto handler, ScreenReplyDiagnosticEvent record) {
        logger.log(std::move(record), resumer(std::move(handler)));
    };
    auto operation =
        asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable, std::move(event));
    co_await std::move(operation);
}

} // namespace kestrova::screencontext
