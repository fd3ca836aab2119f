// The session keeps its running tasks and timers as optional handles; ending one cancels it and forgets the handle.
#pragma once

#include <optional>

namespace kestrova::session {

template <class Handle>
void cancelAndClear(std::optional<Handle>& handle) {
    if (handle) handle->cancel();
    handle.reset();
}

} // namespace kestrova::session
