#include "KestrovaHost/Session/Internal/AwaitedCallbacks.h"

#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kestrova::session {
namespace asio = boost::asio;

namespace {

// Resumes the awaiting task on its own executor with `values`, from whichever thread the callback runs on.
template <typename Handler>
auto resumer(Handler&& handler) {
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    // Tracking work keeps the awaiting task's context running while the callback is away.
    auto executor = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
    return [shared, executor](auto... values) mutable {
        asio::post(executor, [shared, values...]() mutable { (*shared)(std::move(values)...); });
    };
}

} // namespace

Task<void> appendAndWait(ScreenReplyDiagnosticsLogger& logger, ScreenReplyDiagnosticEvent event) {
    auto initiation = [&logger](auto handler, ScreenReplyDiagnosticEvent record) {
        logger.log(std::move(record), resumer(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable,
                                                                          std::move(event));
}

Task<VoiceSpeculativeRewriteReconciler::Decision> reconcile(std::shared_ptr<VoiceSpeculativeRewriteManager> manager,
                                                            std::string finalText) {
    using Decision = VoiceSpeculativeRewriteReconciler::Decision;
    auto initiation = [manager](auto handler, std::string text) {
        auto resume = resumer(std::move(handler));
        manager->reconcile(std::move(text), [resume](Decision decision) mutable { resume(std::optional(decision)); });
    };
    std::optional<Decision> decision =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Decision>)>(
            initiation, asio::use_awaitable, std::move(finalText));
    co_return *decision;
}

Task<SelectedTextQuestionDetection> quickShortcutSelection(FocusedTextInserter& inserter,
                                                           std::optional<RunningApplication> application) {
    auto initiation = [&inserter](auto handler, std::optional<RunningApplication> target) {
        auto resume = resumer(std::move(handler));
        (void)inserter.selectedTextQuestionDetectionForQuickShortcut(
            target, [resume](SelectedTextQuestionDetection detection) mutable { resume(detection); });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SelectedTextQuestionDetection)>(
        initiation, asio::use_awaitable, std::move(application));
}

} // namespace kestrova::session
