/*
 * Keeps at most one started crash reporter for the whole process, in a shared pointer behind a
 * mutex. Starting passes through consent, destination lookup and the reporter's own acceptance;
 * only then is the pointer stored and the scope filled. Scope updates and captures take a copy of
 * that pointer and do nothing when it is null, so callers need not check whether reporting is on.
 * Each captured error goes through the sanitizer, and the filter installed at start strips the
 * report again before it is sent.
 */
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"

#include <mutex>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaCrashSanitizer.h"

namespace kestrova {
namespace {

// Guards only the pointer below. It is not recursive, and it is released before the reporter or
// the state provider is called, so those may call back into isStarted().
std::mutex mutex;
std::shared_ptr<CrashReporter> started;

// Returns a copy, so the reporter object outlives the caller's use of it even if stop() clears the
// pointer meanwhile.
std::shared_ptr<CrashReporter> startedReporter() {
    std::lock_guard lock(mutex);
    return started;
}

// " abc " becomes "abc", while "   " becomes none, the same as an absent value.
std::optional<std::string> nonBlank(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string trimmed = text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

} // namespace

bool KestrovaCrashReporter::isStarted() { return startedReporter() != nullptr; }

CrashReporterOptions KestrovaCrashReporter::startOptions(std::string destination) {
    CrashReporterOptions options;
    options.destination = std::move(destination);
    options.sendDefaultPersonalInformation = false;
    options.enableAppHangTracking = true;
    options.debug = false;
    options.beforeSend = &KestrovaCrashReporter::reportFilter;
    return options;
}

std::optional<CrashReport> KestrovaCrashReporter::reportFilter(CrashReport report) {
    report.user.reset();
    report.request.reset();
    report.breadcrumbs.reset();
    report.extra.reset();
    report.message.reset();
    return report;
}

void KestrovaCrashReporter::startIfConsentedAndConfigured(std::shared_ptr<UserDefaults> defaults,
                                                          StateProvider stateProvider, const Environment& environment,
                                                          std::shared_ptr<SecretStore> secrets,
                                                          std::shared_ptr<CrashReporter> reporter) {
    if (isStarted() || !defaults || !reporter) return;
    // Without consent the secret store is not asked.
    if (!defaults->boolForKey(consentKey)) return;
    // The lookup's result selects the overload that takes a destination. It repeats the started
    // and consent checks, so consent withdrawn while the secret store was being read still
    // prevents the start.
    startIfConsentedAndConfigured(std::move(defaults), std::move(stateProvider), loadDSN(environment, std::move(secrets)),
                                  std::move(reporter));
}

void KestrovaCrashReporter::startIfConsentedAndConfigured(std::shared_ptr<UserDefaults> defaults,
                                                          StateProvider stateProvider,
                                                          const std::optional<std::string>& destination,
                                                          std::shared_ptr<CrashReporter> reporter) {
    if (isStarted() || !defaults || !reporter) return;
    if (!defaults->boolForKey(consentKey)) return;
    if (!destination) return;
    // A destination the reporter refuses leaves crash reporting off rather than claiming it is on.
    if (!reporter->start(startOptions(*destination))) return;
    {
        // Stored only after start() succeeded, so isStarted() stays false for a refused
        // destination. The block ends the lock before refreshScope, which takes the same mutex.
        std::lock_guard lock(mutex);
        started = reporter;
    }
    // Calling an empty std::function would throw, so a missing provider counts as an empty state.
    refreshScope(stateProvider ? stateProvider() : State{});
}

void KestrovaCrashReporter::stop() {
    std::shared_ptr<CrashReporter> reporter;
    {
        std::lock_guard lock(mutex);
        // Taking the pointer out under the lock means that of two stop() calls only one closes the
        // reporter. close() itself runs after the lock is released.
        reporter = std::move(started);
        started = nullptr;
    }
    if (reporter) reporter->close();
}

void KestrovaCrashReporter::refreshScope(const State& state) {
    auto reporter = startedReporter();
    if (!reporter) return;
    // Clearing first removes tags whose keys are absent from the new state.
    reporter->clearScope();
    for (const auto& [key, value] : state) reporter->setTag(key, value);
}

std::optional<std::string> KestrovaCrashReporter::loadDSN(const Environment& environment,
                                                          std::shared_ptr<SecretStore> secrets) {
    // A blank value does not end the search: with this variable set to spaces, the standard
    // variable is still tried.
    if (auto value = nonBlank(environmentValue(environment, destinationEnvironmentKey))) return value;
    if (auto value = nonBlank(environmentValue(environment, CrashReporter::standardDestinationVariable))) return value;
    if (!secrets) return std::nullopt;
    SecretReadResult item = secrets->read(keychainService, keychainAccount);
    if (item.status != secretStatus::success || !item.data || !text::isValidUTF8(*item.data)) return std::nullopt;
    return nonBlank(item.data);
}

void KestrovaCrashReporter::capture(const std::exception& error, const std::string& category, const State& state) {
    auto reporter = startedReporter();
    if (!reporter) return;
    State tags = state;
    // Written after copying the state, so the argument wins over an entry of the same name in it.
    tags[errorCategoryTag] = category;
    // The tags go on the scope before the error is captured, and this code leaves them there until
    // the next refreshScope.
    refreshScope(tags);
    reporter->captureError(KestrovaCrashSanitizer::sanitizedError(error, category));
}

} // namespace kestrova
