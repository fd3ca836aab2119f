// The decision behind hang tracking, on plain numbers so it can be tested on virtual time: a watchdog ticks now and
// then; when no ping is out it sends one to the main queue; when the ping stays unanswered for the timeout it
// reports one hang (and no more until the main queue answers again).
#pragma once

namespace kestrova {

class AppHangDetector {
public:
    enum class Action { none, sendPing, reportHang };

    explicit AppHangDetector(double timeoutSeconds) : timeout_(timeoutSeconds) {}

    // `now` in seconds on a monotonic clock.
    Action tick(double now);
    // The main queue ran the ping.
    void pingAnswered();
    // How long the unanswered ping has been out at `now`; 0 when none is out.
    double stallDuration(double now) const;

private:
    double timeout_;
    bool pingOut_ = false;
    bool reported_ = false;
    double sentAt_ = 0;
};

} // namespace kestrova
