/*
 * Looks headers up by name and builds two other ways to receive an exchange's outcome on top of
 * start: posted to a main queue, or waited for.
 */
#include "KestrovaPlatform/Network/HTTPClient.h"

#include <future>

#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Folds only A to Z, whatever the locale: 'A' (65) becomes 'a' (97), and other bytes
            // must match exactly.
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
            if (lower(a[i]) != lower(b[i])) return false;
        }
        return true;
    };
    for (const auto& [key, value] : headers) {
        if (same(key, name)) return value;
    }
    return std::nullopt;
}

void HTTPClient::send(HTTPRequest request, MainQueue& queue, HTTPCompletion completion) {
    start(std::move(request), [&queue, completion = std::move(completion)](HTTPOutcome outcome) mutable {
        // Moving the completion out is fine because start runs this lambda only once.
        queue.post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
            completion(std::move(outcome));
        });
    });
}

HTTPResponse HTTPClient::sendAndWait(HTTPRequest request) {
    // Shared because std::function needs a copyable callable and a promise only moves; the
    // lambda's copy also keeps it alive through set_value.
    auto promise = std::make_shared<std::promise<HTTPOutcome>>();
    auto future = promise->get_future();
    start(std::move(request), [promise](HTTPOutcome outcome) { promise->set_value(std::move(outcome)); });
    HTTPOutcome outcome = future.get();
    if (auto* error = std::get_if<URLError>(&outcome)) throw *error;
    return std::get<HTTPResponse>(std::move(outcome));
}

} // namespace kestrova
