// HTTP exchanges inside coroutines on an Asio executor (the main queue's io_context or a strand): the coroutine
// resumes on its own executor when the exchange ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

// Throws URLError when the exchange produced no HTTP response (URLError::Code::cancelled when the awaiting task was
// cancelled meanwhile). The client must outlive the exchange; the awaiting context need not: destroyed first, it
// drops the awaiting coroutine, and the exchange's late end touches nothing of it.
boost::asio::awaitable<HTTPResponse> asyncSend(HTTPClient& client, HTTPRequest request);

} // namespace kestrova
