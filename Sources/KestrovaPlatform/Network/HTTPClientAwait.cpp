#include "KestrovaPlatform/Network/HTTPClientAwait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace kestrova {
namespace asio = boost::asio;

namespace {

struct SendInitiation {
    HTTPClient* client;

    template <typename Handler>
    void operator()(Handler&& handler, HTTPRequest request) const {
        auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        // Tracking work keeps the awaiting executor's context running while the exchange is away.
        auto executor = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
        auto cancellation = std::make_shared<HTTPCancellation>();
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) {
            slot.assign([cancellation](asio::cancellation_type) { cancellation->cancel(); });
        }
        auto completion = [shared, executor](HTTPOutcome outcome) mutable {
            auto resume = [shared, outcome = std::move(outcome)]() mutable {
                asio::get_associated_cancellation_slot(*shared).clear();
                if (auto* error = std::get_if<URLError>(&outcome)) {
                    (*shared)(std::make_exception_ptr(*error), HTTPResponse{});
                } else {
                    (*shared)(std::exception_ptr{}, std::get<HTTPResponse>(std::move(outcome)));
                }
            };
            asio::post(executor, std::move(resume));
        };
        client->start(std::move(request), std::move(completion), std::move(cancellation));
    }
};

} // namespace

asio::awaitable<HTTPResponse> asyncSend(HTTPClient& client, HTTPRequest request) {
    SendInitiation initiation{&client};
    HTTPResponse response =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HTTPResponse)>(
            initiation, asio::use_awaitable, std::move(request));
    co_return response;
}

} // namespace kestrova
