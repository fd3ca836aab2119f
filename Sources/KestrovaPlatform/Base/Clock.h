// Wall-clock and uptime readings behind one interface, so time-dependent code runs on a manual clock in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace kestrova {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    // Seconds since an arbitrary fixed start (the system uptime on the real clock); never goes backwards.
    virtual double uptime() const = 0;
};

class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    double uptime() const override;
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 56), double uptime = 1000.0)
        : now_(start), uptime_(uptime) {}
    WallTime now() const override { std::lock_guard lock(mutex_); return now_; }
    double uptime() const override { std::lock_guard lock(mutex_); return uptime_; }
    void advance(double seconds);
    void setNow(WallTime now) { std::lock_guard lock(mutex_); now_ = now; }

private:
    mutable std::mutex mutex_;
    WallTime now_;
    double uptime_;
};

// The process-wide real clock.
const Clock& systemClock();

} // namespace kestrova
