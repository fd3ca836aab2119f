#include "KestrovaPlatform/Runtime/ContextBoundCompletion.h"

namespace kestrova::detail {

HandlersAwayService::HandlersAwayService(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void HandlersAwayService::shutdown() {
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> dropped;
    {
        std::lock_guard lock(handlers_->mutex);
        handlers_->contextAlive = false;
        dropped.swap(handlers_->waiting);
    }
    // Outside the lock: dropping a handler may post its own clean-up to the context, which the context's remaining
    // shutdown then destroys.
    dropped.clear();
}

} // namespace kestrova::detail
