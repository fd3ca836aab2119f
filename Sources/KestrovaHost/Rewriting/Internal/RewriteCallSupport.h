// Helpers private to the chat-completion client: cancellation checks, error names and messages for diagnostics,
// server text made safe to quote, and waiting for the rewrite log to append a record.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticsLogger.h"

namespace kestrova::rewriting {

// Longest server text an error carries (characters); the log cuts further.
inline constexpr std::size_t quotedServerTextLimit = 2000;

// A cancelled URL exchange or an aborted task.
bool isCancellation(const std::exception_ptr& error);
// Throws the task-cancellation error when the awaiting task has been cancelled.
boost::asio::awaitable<void> throwIfCancelled();
[[noreturn]] void throwCancellation();

// The dynamic type's name without namespaces ("DeepSeekFinalRewriteError", "URLError").
std::string errorTypeName(const std::exception_ptr& error);
// The error's description in the interface language where it has one, else its message.
std::string errorMessage(const std::exception_ptr& error);

// Server text bounded to quotedServerTextLimit characters, with every occurrence of `secret` blanked out (a server
// may echo the request's key back).
std::string quotableServerText(std::string_view text, std::string_view secret);

// Hands the record to the logger and resumes once it is appended or dropped.
boost::asio::awaitable<void> appendAndWait(DeepSeekRewriteDiagnosticsLogger& logger,
                                           DeepSeekRewriteDiagnosticEvent event);

} // namespace kestrova::rewriting
