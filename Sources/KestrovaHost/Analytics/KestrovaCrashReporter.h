// Opt-in crash reporting: starts the platform crash reporter once the user consented and a destination is
// configured, keeps the report scope's tags, and reports sanitised errors. Every report is stripped of its user,
// request, breadcrumbs, extra data and message before it leaves the process. Called on the main thread, except
// loadDSN (and the start that calls it), which may wait for the secret store.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/CrashReporting/CrashReporter.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

struct KestrovaCrashReporter {
    using State = std::map<std::string, std::string>;
    using StateProvider = std::function<State()>;

    static constexpr const char* consentKey = "Kestrova.CrashReportingOptedIn";
    static constexpr const char* destinationEnvironmentKey = "KESTROVA_CRASH_DSN";
    static constexpr const char* keychainService = "com.kestrova.mac.crashreporter";
    static constexpr const char* keychainAccount = "dsn";
    static constexpr const char* errorCategoryTag = "error_category";

    // True from a successful start until stop().
    static bool isStarted();

    // Starts at most once: only with consent and a destination, and only when the reporter accepts the
    // destination; then sets the scope to what `stateProvider` returns.
    static void startIfConsentedAndConfigured(std::shared_ptr<UserDefaults> defaults, StateProvider stateProvider,
                                              const Environment& environment = processEnvironment(),
                                              std::shared_ptr<SecretStore> secrets = standardSecretStore(),
                                              std::shared_ptr<CrashReporter> reporter = crashReporter());
    // The same with the destination already looked up by the caller (loadDSN, run off the main thread: it may read
    // the secret store); none leaves crash reporting off.
    static void startIfConsentedAndConfigured(std::shared_ptr<UserDefaults> defaults, StateProvider stateProvider,
                                              const std::optional<std::string>& destination,
                                              std::shared_ptr<CrashReporter> reporter = crashReporter());
    static void stop();
    // Replaces the scope's tags (when started).
    static void refreshScope(const State& state);
    // KESTROVA_CRASH_DSN, then the reporter's standard destination variable, then the secret item; each trimmed,
    // blank counting as absent (and a secret that is not UTF-8 as well).
    static std::optional<std::string> loadDSN(const Environment& environment,
                                              std::shared_ptr<SecretStore> secrets = standardSecretStore());
    // Reports the sanitised error with the state's tags and "error_category" (when started).
    static void capture(const std::exception& error, const std::string& category, const State& state);

    // The settings every start uses.
    static CrashReporterOptions startOptions(std::string destination);
    // Removes user, request, breadcrumbs, extra data and message; never drops a report.
    static std::optional<CrashReport> reportFilter(CrashReport report);
};

} // namespace kestrova
