#include "KestrovaPlatform/Network/HTTPClientAwait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>

#include "KestrovaPlatform/Runtime/ContextBoundCompletion.h"

namespace kestrova {
namespace asio = boost::asio;

namespace {

struct SendInitiation {
    HTTPClient* client;

    template <typename Handler>
    void operator()(Handler&& handler, HTTPRequest request) const {
        auto cancellation = std::make_shared<HTTPCancellation>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([cancellation](asio::cancellation_type) { cancellation->cancel(); });
        }
        // The exchange ends on the client's thread, possibly after the awaiting context is gone (quitting with an
        // exchange away, or one that quitting cancelled): the handler then goes with the context instead.
        ContextBoundCompletion<std::decay_t<Handler>> resume(std::forward<Handler>(handler));
        auto completion = [resume](HTTPOutcome outcome) {
            if (auto* error = std::get_if<URLError>(&outcome)) {
                resume(std::make_exception_ptr(*error), HTTPResponse{});
            } else {
                resume(std::exception_ptr{}, std::get<HTTPResponse>(std::move(outcome)));
            }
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
