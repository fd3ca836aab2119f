/*
 * Runs preference changes so that a std::exception becomes a console line naming the preference
 * and the error's type. The batch applies changes through write() and then stores them with one
 * commit(), remembering the names of those that succeeded for a later failure report.
 */
#include "KestrovaHost/Session/Internal/PreferenceWrite.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "KestrovaHost/Session/Internal/ErrorTypeName.h"

namespace kestrova::session {

namespace {

void reportNotStored(ConsoleSink& console, const std::string& what, const std::exception& error) {
    console.writeErrorLine("[Kestrova] could not store " + what + ": " + errorTypeName(typeid(error)));
}

} // namespace

bool writePreference(ConsoleSink& console, const std::string& what, const std::function<void()>& write) {
    try {
        write();
        return true;
    } catch (const std::exception& error) {
        reportNotStored(console, what, error);
        return false;
    }
}

PreferenceBatch::PreferenceBatch(std::shared_ptr<ConsoleSink> console, std::shared_ptr<UserDefaults> defaults)
    : console_(std::move(console)), defaults_(std::move(defaults)),
      batch_(std::make_unique<UserDefaultsWriteBatch>(*defaults_)) {}

bool PreferenceBatch::write(const std::string& what, const std::function<void()>& change) {
    // A change that throws has been reported already, so it is not held and cannot be named again
    // by a failed commit.
    if (!writePreference(*console_, what, change)) return false;
    held_.push_back(what);
    return true;
}

void PreferenceBatch::commit(SerialQueue& queue) {
    // The batch pointer is moved away below, so a second commit() does nothing.
    if (!batch_) return;
    // The batch points at the defaults, which the write keeps alive with it.
    std::shared_ptr<UserDefaultsWriteBatch> batch = std::move(batch_);
    queue.async([batch, defaults = defaults_, console = console_, held = std::move(held_)] {
        try {
            batch->commit();
        } catch (const std::exception& error) {
            for (const std::string& what : held) reportNotStored(*console, what, error);
        }
    });
}

} // namespace kestrova::session
