/*
 * Gives the rewrite client one view of failures that arrive as exception pointers, and bridges the
 * callback-style logger to a coroutine. The error helpers rethrow the pointer and let the catch
 * clauses sort it by type, each handling a null pointer first because rethrowing null is
 * undefined. Task cancellation is raised as Asio's operation_aborted, which isCancellation()
 * recognises again along with a cancelled URL exchange.
 */
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"

#include <cxxabi.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <functional>

#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Network/URLError.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova::rewriting {
namespace asio = boost::asio;

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& urlError) {
        return urlError.code() == URLError::Code::cancelled;
    } catch (const boost::system::system_error& systemError) {
        return systemError.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void throwCancellation() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<void> throwIfCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    // The state is a bit mask of cancellation types, so any requested type counts, not just a
    // terminal one.
    if (state.cancelled() != asio::cancellation_type::none) throwCancellation();
}

std::string errorTypeName(const std::exception_ptr& error) {
    if (!error) return "Error";
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // The current exception's type is available only inside a handler, hence the rethrow. It
        // can be null for an exception that did not originate in C++.
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type) return "Error";
        int status = 0;
        // The demangler allocates its result with malloc, so it must be released with free, not
        // delete. If demangling fails, the raw type name is used instead.
        std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         std::free);
        std::string name = status == 0 && demangled ? demangled.get() : type->name();
        // Cuts after the last "::", so "kestrova::URLError" becomes "URLError".
        if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
        return name;
    }
}

std::string errorMessage(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const DeepSeekFinalRewriteError& rewriteError) {
        return rewriteError.errorDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string quotableServerText(std::string_view text, std::string_view secret) {
    std::string safe(text);
    // Redaction comes before truncation: cutting first could split the secret at the limit and
    // leave a part that no longer matches.
    if (!secret.empty()) safe = text::replacingAll(safe, secret, "[redacted]");
    // A text of no more bytes than the limit has no more characters either: skip the costly count.
    if (safe.size() <= quotedServerTextLimit) return safe;
    return text::truncated(safe, quotedServerTextLimit, "...");
}

// Awaited like work on a serial queue: when the task's context shuts down while the record is still away, the
// logger's answer finds the task closed and posts nothing.
asio::awaitable<void> appendAndWait(DeepSeekRewriteDiagnosticsLogger& logger, DeepSeekRewriteDiagnosticEvent event) {
    // The logger is held by reference and must outlive the wait. The event is moved out when the
    // function runs, so it can be started only once.
    std::function<void(std::function<void(bool)>)> start = [&logger, event = std::move(event)](
                                                               std::function<void(bool)> done) mutable {
        logger.log(std::move(event), [done = std::move(done)] { done(true); });
    };
    Task<bool> appending = awaitCallback<bool>(std::move(start));
    (void)co_await std::move(appending);
}

} // namespace kestrova::rewriting
