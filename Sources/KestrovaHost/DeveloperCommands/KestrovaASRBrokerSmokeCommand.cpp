/*
 * Checks that freshly issued temporary recogniser credentials work by transcribing one recording
 * several times. run() clears the stored credentials, forces a refresh, confirms that the new ones
 * are usable and stored, and then uses that same set for every attempt. Successes and failures
 * collect in a report, which derives its percentiles, maximum and verdict from them. The order
 * matters: the checks that can refuse the run come before the stored credentials are deleted.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeCommand.h"

#include <algorithm>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaFrozenPCM.h"
#include "KestrovaCore/Recognition/TencentCloudASRCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
namespace {

// Copies one timing out of every attempt, chosen by a pointer to member, so the statistics below
// share one loop.
template <typename Field>
std::vector<std::int64_t> values(const std::vector<KestrovaASRBrokerSmokeAttempt>& attempts, Field field) {
    std::vector<std::int64_t> result;
    for (const auto& attempt : attempts) result.push_back(attempt.*field);
    return result;
}

} // namespace

KestrovaASRBrokerSmokeOptions KestrovaASRBrokerSmokeOptions::parse(const std::vector<std::string>& arguments,
                                                                   const std::filesystem::path& currentDirectoryURL,
                                                                   const Environment& environment) {
    using Error = KestrovaEvalCommandError;
    const auto flag = eval_internal::evalFlagIndex(arguments);
    if (!flag) throw Error::invalidArguments("缺少 --kestrova-eval");
    if (*flag + 1 >= arguments.size() || arguments[*flag + 1] != "asr-broker-smoke") {
        throw Error::invalidArguments("ASR 云端凭据验收命令格式错误");
    }
    // Catches a command with no options at all; the test after the loop catches one that has
    // options but no --audio, such as "--repeat 3".
    if (*flag + 2 == arguments.size()) throw Error::invalidArguments("必须提供 --audio");
    std::optional<std::string> audio;
    KestrovaASRBrokerSmokeOptions options;
    for (std::size_t i = *flag + 2; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--audio") {
            if (i + 1 >= arguments.size()) throw Error::invalidArguments("--audio 缺少路径");
            // The next argument is taken as the path without further tests, and a repeated --audio
            // replaces the earlier one.
            audio = arguments[++i];
        } else if (argument == "--repeat") {
            // A missing, non-numeric or out-of-range value all end in the same error; on success
            // the extra step below skips the number.
            const auto value = i + 1 < arguments.size() ? eval_internal::decimalInteger(arguments[i + 1]) : std::nullopt;
            if (!value || *value < 1 || *value > 20) throw Error::invalidArguments("--repeat 必须是 1 到 20 的整数");
            options.repeatCount = *value;
            ++i;
        } else if (argument == "--confirm-live-api-costs") {
            options.confirmedLiveAPICosts = true;
        } else {
            throw Error::invalidArguments("未知 ASR 云端凭据验收参数：" + argument);
        }
    }
    if (!audio) throw Error::invalidArguments("必须提供 --audio");
    // A relative path depends on the given directory and environment, so resolving waits until the
    // arguments have all been accepted.
    options.audioURL = eval_internal::resolvePath(*audio, currentDirectoryURL, environment);
    return options;
}

// None when no attempt succeeded, as are the other statistics here. By nearest rank, 20 attempts
// give the 19th smallest value.
std::optional<std::int64_t> KestrovaASRBrokerSmokeReport::connectionP95Milliseconds() const {
    return KestrovaEvalCommand::percentile(values(attempts, &KestrovaASRBrokerSmokeAttempt::connectionMilliseconds), 0.95);
}
std::optional<std::int64_t> KestrovaASRBrokerSmokeReport::firstPartialP95Milliseconds() const {
    return KestrovaEvalCommand::percentile(values(attempts, &KestrovaASRBrokerSmokeAttempt::firstPartialMilliseconds), 0.95);
}
std::optional<std::int64_t> KestrovaASRBrokerSmokeReport::finishToFinalP95Milliseconds() const {
    return KestrovaEvalCommand::percentile(values(attempts, &KestrovaASRBrokerSmokeAttempt::finishToFinalMilliseconds), 0.95);
}
std::optional<std::int64_t> KestrovaASRBrokerSmokeReport::finishToFinalMaximumMilliseconds() const {
    const auto all = values(attempts, &KestrovaASRBrokerSmokeAttempt::finishToFinalMilliseconds);
    // For an empty list max_element returns the end iterator, which must not be dereferenced.
    if (all.empty()) return std::nullopt;
    return *std::max_element(all.begin(), all.end());
}

bool KestrovaASRBrokerSmokeReport::ok() const {
    const auto connection = connectionP95Milliseconds();
    const auto firstPartial = firstPartialP95Milliseconds();
    const auto finishToFinal = finishToFinalP95Milliseconds();
    const auto maximum = finishToFinalMaximumMilliseconds();
    // The optionals are tested before they are read, and a value equal to its limit passes. The
    // maximum adds to the percentile: with 20 attempts, one very slow final lies above the 95th
    // percentile and is caught only by the maximum limit.
    return failures.empty() && static_cast<std::int64_t>(attempts.size()) == requestedAttempts && connection &&
           firstPartial && finishToFinal && maximum && *connection <= connectionP95Limit &&
           *firstPartial <= firstPartialP95Limit && *finishToFinal <= finishToFinalP95Limit &&
           *maximum <= finishToFinalMaximumLimit;
}

json::JSON KestrovaASRBrokerSmokeReport::jsonObject() const {
    json::JSON report = json::JSON::object();
    report["ok"] = ok();
    report["credentialSource"] = credentialSource;
    // This and the next value are constants, not measurements. They hold for run() because it
    // reaches the report only after the key-file check and the deletion of stored credentials.
    report["sessionCredentialReset"] = true;
    report["longTermCredentialPresent"] = false;
    report["brokerCredentialAcquisitionMilliseconds"] = brokerCredentialAcquisitionMilliseconds;
    report["credentialExpiresInSeconds"] = credentialExpiresInSeconds;
    report["requestedAttempts"] = requestedAttempts;
    report["successfulAttempts"] = static_cast<std::int64_t>(attempts.size());
    // The statistics have no value when every attempt failed, so they are set conditionally, while
    // the counts and both lists are written regardless.
    json::setIfPresent(report, "connectionP95Milliseconds", connectionP95Milliseconds());
    json::setIfPresent(report, "firstPartialP95Milliseconds", firstPartialP95Milliseconds());
    json::setIfPresent(report, "finishToFinalP95Milliseconds", finishToFinalP95Milliseconds());
    json::setIfPresent(report, "finishToFinalMaximumMilliseconds", finishToFinalMaximumMilliseconds());
    report["failures"] = json::JSON::array();
    for (const auto& failure : failures) {
        report["failures"].push_back({{"attempt", failure.attempt}, {"errorType", failure.errorType}});
    }
    report["attempts"] = json::JSON::array();
    for (const auto& attempt : attempts) {
        report["attempts"].push_back({{"transcriptCharacters", attempt.transcriptCharacters},
                                      {"revisionCount", attempt.revisionCount},
                                      {"connectionMilliseconds", attempt.connectionMilliseconds},
                                      {"firstPartialMilliseconds", attempt.firstPartialMilliseconds},
                                      {"finishToFinalMilliseconds", attempt.finishToFinalMilliseconds},
                                      {"durationMilliseconds", attempt.durationMilliseconds}});
    }
    return report;
}

bool KestrovaASRBrokerSmokeCommand::isRequested(const std::vector<std::string>& arguments) {
    return eval_internal::isTaskRequested(arguments, "asr-broker-smoke");
}

std::vector<std::filesystem::path> KestrovaASRBrokerSmokeCommand::standardLongTermKeyFiles(const Environment& environment) {
    std::vector<std::filesystem::path> files{TencentCloudASRCredentialStore::defaultFileURL(environment)};
    // The bundled location is optional, so the list holds one or two paths; run() refuses to
    // continue if a listed file exists.
    if (const auto bundled = TencentCloudASRCredentialStore::defaultBundledFileURL(environment)) files.push_back(*bundled);
    return files;
}

int KestrovaASRBrokerSmokeCommand::run(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& currentDirectoryURL,
                                       const Dependencies& dependencies, const Environment& environment) {
    const auto options = KestrovaASRBrokerSmokeOptions::parse(arguments, currentDirectoryURL, environment);
    auto& out = *console();
    // Must stay ahead of the deletion below, so that an unconfirmed run leaves the stored
    // credentials untouched and sends no request.
    if (!options.confirmedLiveAPICosts) {
        out.writeErrorLine("未提供 --confirm-live-api-costs；没有清除临时凭据或发起 API 请求。");
        return 2;
    }
    for (const auto& file : dependencies.longTermKeyFiles) {
        std::error_code ignored;
        if (std::filesystem::exists(file, ignored)) {
            throw KestrovaEvalCommandError::invalidManifest("检测到本地长期 ASR 密钥，拒绝执行空客户端验收");
        }
    }
    // The recording is read and the control plane required before anything is deleted; if either
    // throws, the stored credentials are still in place.
    const auto pcm = KestrovaFrozenPCM::read(options.audioURL);
    dependencies.requireControlPlane();
    dependencies.deleteStoredCredentials();

    const auto& clock = dependencies.clock;
    const auto start = clock.now();
    const auto credentials = dependencies.forceRefresh();
    KestrovaASRBrokerSmokeReport report;
    // Taken right after the refresh, so the figure leaves out the storage lookup that follows.
    report.brokerCredentialAcquisitionMilliseconds = KestrovaEvalCommand::milliseconds(start, clock);
    const auto stored = dependencies.loadStoredCredentials();
    // The refreshed credentials must be temporary and valid, and a temporary set must also be
    // found in storage, which shows that the refresh saved one. Otherwise the run ends here with
    // an exception and no report.
    if (!credentials.isTemporary() || !credentials.isValid(clock.now(), 60) || !stored || !stored->isTemporary()) {
        throw KestrovaASRSessionError::noUsableCredentials();
    }

    report.requestedAttempts = options.repeatCount;
    const std::string total = std::to_string(options.repeatCount);
    for (std::int64_t k = 1; k <= options.repeatCount; ++k) {
        const std::string label = "ASR broker smoke " + std::to_string(k) + "/" + total;
        out.writeErrorLine(label + " started.");
        try {
            // Every attempt reuses the same audio and credentials, so differences between attempts
            // do not come from a new refresh.
            const auto attempt = dependencies.transcribe(pcm.data, credentials);
            report.attempts.push_back(attempt);
            out.writeErrorLine(label + " passed (connect=" + std::to_string(attempt.connectionMilliseconds) +
                               "ms, first=" + std::to_string(attempt.firstPartialMilliseconds) +
                               "ms, final=" + std::to_string(attempt.finishToFinalMilliseconds) + "ms).");
        } catch (...) {
            // A failed attempt is recorded and the loop goes on, so one error does not hide the
            // results of the rest. The report keeps only the attempt number, counted from 1, and
            // the error type. current_exception() has to be called inside the handler, while the
            // exception is still being handled.
            report.failures.push_back({k, dependencies.errorType(std::current_exception())});
            out.writeErrorLine(label + " failed.");
        }
    }
    if (credentials.expiresAt) {
        // Measured after the last attempt, so this is the lifetime left at the end of the run.
        // With 554.5 s remaining it reports 554, and credentials that have already expired give 0.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*credentials.expiresAt - clock.now()).count();
        report.credentialExpiresInSeconds = left > 0 ? left : 0;
    }
    // Progress goes to the error stream and only the JSON to the output stream, so a caller can
    // parse the output directly. A report is printed for a failed verdict too, with exit status 1.
    out.writeOutputLine(json::compact(report.jsonObject()));
    return report.ok() ? 0 : 1;
}

} // namespace kestrova
