// A user-defaults write that cannot end the application: when the file cannot be written (disk full, too many
// open files, an I/O error) the console says which preference was not stored and the in-memory choice stays in
// effect. Answers whether the write went through.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova::session {

bool writePreference(ConsoleSink& console, const std::string& what, const std::function<void()>& write);

// Preferences stored with one write of the file instead of one each (launch seeds several). Each change takes
// effect in memory at once; commit() hands the write to a serial queue, so the caller never waits on the disk, and
// when that write fails the console names every preference of the batch, as their own failed writes would have.
// Until the queue has written them, other changes to the same defaults are held too and go with the same write.
// Main thread; one batch per defaults at a time.
class PreferenceBatch {
public:
    PreferenceBatch(std::shared_ptr<ConsoleSink> console, std::shared_ptr<UserDefaults> defaults);

    bool write(const std::string& what, const std::function<void()>& change);
    // Queues the write on `queue` and returns at once. Without a commit the batch is stored when it is destroyed.
    void commit(SerialQueue& queue);

private:
    std::shared_ptr<ConsoleSink> console_;
    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<UserDefaultsWriteBatch> batch_;
    std::vector<std::string> held_;
};

} // namespace kestrova::session
