// The outcome of one prefetch translation of inserted text, awaited by whoever needs it: the prefetch's own
// follow-up and a Shift toggle that arrives while the translation runs. It ends once, with a text, an error or a
// cancellation; later endings are ignored. Main thread only; keep it in a shared_ptr.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class PostInsertionLanguageSwapTranslation final
    : public std::enable_shared_from_this<PostInsertionLanguageSwapTranslation> {
public:
    void succeed(std::string text);
    void fail(std::exception_ptr error);
    // Ends every waiter with the task-cancellation error (boost::system::system_error, operation_aborted).
    void cancel();
    bool isFinished() const { return finished_; }

    // The text, or throws the translation's error; throws the task-cancellation error when the translation was
    // cancelled or the awaiting task is cancelled while it waits.
    Task<std::string> value();

private:
    void finish();

    bool finished_ = false;
    std::optional<std::string> text_;
    std::exception_ptr error_;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

} // namespace kestrova
