// Child processes awaited inside coroutines (Task<T>): the child runs on a thread of its own and the coroutine
// resumes on its own executor when the child has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "KestrovaPlatform/Process/ChildProcess.h"

namespace kestrova {

// As runChildProcess. Cancelling the awaiting task resumes it at once with boost::system::system_error
// (operation_aborted); the child is then terminated (SIGTERM, then SIGKILL) and reaped in the background. The
// executor's context must outlive the run unless the task was cancelled (terminateAllChildProcesses ends all runs).
boost::asio::awaitable<ChildProcessResult> asyncRunChildProcess(ChildProcessRequest request);

} // namespace kestrova
