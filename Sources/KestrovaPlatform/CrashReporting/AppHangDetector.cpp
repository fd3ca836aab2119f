/*
 * Decides from clock readings when to ping and when to report a hang; nothing here locks, so
 * callers must serialise the calls.
 */
#include "KestrovaPlatform/CrashReporting/AppHangDetector.h"

namespace kestrova {

AppHangDetector::Action AppHangDetector::tick(double now) {
    if (!pingOut_) {
        pingOut_ = true;
        reported_ = false;
        sentAt_ = now;
        return Action::sendPing;
    }
    // Sent at 10.0 with a 2.0 timeout, the first tick from 12.0 on reports.
    if (!reported_ && now - sentAt_ >= timeout_) {
        reported_ = true;
        return Action::reportHang;
    }
    return Action::none;
}

void AppHangDetector::pingAnswered() { pingOut_ = false; }

double AppHangDetector::stallDuration(double now) const { return pingOut_ ? now - sentAt_ : 0.0; }

} // namespace kestrova
