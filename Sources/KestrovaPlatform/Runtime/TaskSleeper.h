// How a long-running task waits: on the steady clock in the application, on a main queue's (virtual) time in tests,
// so schedules that sleep for an hour are tested without sleeping. A cancelled task's sleep ends at once with
// boost::system::system_error (operation_aborted), as sleepFor does.
#pragma once

#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class TaskSleeper {
public:
    virtual ~TaskSleeper() = default;
    virtual Task<void> sleep(double seconds) = 0;
};

// sleepFor on the awaiting task's executor.
class SteadyTimerSleeper final : public TaskSleeper {
public:
    Task<void> sleep(double seconds) override;
};

// Wakes the task when the queue runs a work item posted `seconds` ahead; the task resumes on its own executor.
// With a ManualMainQueue the test moves time (advance) and then lets the io_context run.
class MainQueueSleeper final : public TaskSleeper {
public:
    explicit MainQueueSleeper(MainQueue& queue) : queue_(queue) {}
    Task<void> sleep(double seconds) override;

private:
    MainQueue& queue_;
};

} // namespace kestrova
