/*
 * Queues flat lines that carry a reason on the same log file as the full records, so both kinds
 * keep the order in which they were queued. The JSON object is built later, on the log's executor.
 */
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"

#include "KestrovaCore/Shared/Dates.h"

namespace kestrova {

void ContinuousRewriteDiagnosticsLogger::logSimpleEvent(std::string event, std::string reason,
                                                        std::optional<std::string> appName,
                                                        std::optional<std::string> bundleIdentifier,
                                                        std::function<void()> completion) {
    // Captured by reference below and read after this call has returned, which relies on the clock
    // outliving the queued records.
    const Clock& clock = logFile().clock();
    auto makeObject = [&clock, event = std::move(event), reason = std::move(reason), appName = std::move(appName),
                       bundleIdentifier = std::move(bundleIdentifier)]() -> std::optional<json::JSON> {
        json::JSON object = {
            {"timestamp", dates::iso8601(clock.now())},
            {"event", event},
            {"reason", reason},
        };
        if (appName && !appName->empty()) object["appName"] = *appName;
        if (bundleIdentifier && !bundleIdentifier->empty()) object["bundleIdentifier"] = *bundleIdentifier;
        return object;
    };
    logFile().append(std::move(makeObject), std::move(completion));
}

} // namespace kestrova
