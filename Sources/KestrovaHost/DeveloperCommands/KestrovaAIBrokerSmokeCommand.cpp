/*
 * Checks the AI gateway by sending fixed sentences in two translation directions and reporting the
 * outcomes. run() parses the arguments, refuses to go on without the cost confirmation or with a
 * bundled key file present, and only then builds the translator. Each request adds either an
 * attempt or a failure to the report. The report derives its success counts, 95th-percentile
 * latency and verdict from those two lists, and the verdict sets the exit status.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaAIBrokerSmokeCommand.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
namespace {

struct Direction {
    const char* name;
    const char* source;
    VoiceOutputLanguage target;
};

// The name is also the key for counting: the report compares it with "zh-to-en" and counts any
// other name as English to Chinese. A renamed or added direction therefore needs ok() and
// jsonObject() changed as well.
constexpr Direction directions[] = {
    {"zh-to-en", "请修复 Shift 语言切换，并保持原意不变。", VoiceOutputLanguage::english},
    {"en-to-zh", "Please fix the Shift language switch while preserving the original meaning.",
     VoiceOutputLanguage::simplifiedChinese},
};

} // namespace

KestrovaAIBrokerSmokeOptions KestrovaAIBrokerSmokeOptions::parse(const std::vector<std::string>& arguments) {
    using Error = KestrovaEvalCommandError;
    const auto flag = eval_internal::evalFlagIndex(arguments);
    if (!flag) throw Error::invalidArguments("缺少 --kestrova-eval");
    // The task name must directly follow the flag. With the flag at index 1 the task is at 2 and
    // the options start at 3.
    if (*flag + 1 >= arguments.size() || arguments[*flag + 1] != "ai-broker-smoke") {
        throw Error::invalidArguments("AI 网关验收命令格式错误");
    }
    KestrovaAIBrokerSmokeOptions options;
    for (std::size_t i = *flag + 2; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--repeat-per-direction") {
            // A missing value becomes none, so it gets the same error as a non-number or a value
            // outside 1 to 10.
            const auto value = i + 1 < arguments.size() ? eval_internal::decimalInteger(arguments[i + 1]) : std::nullopt;
            if (!value || *value < 1 || *value > 10) {
                throw Error::invalidArguments("--repeat-per-direction 必须是 1 到 10 的整数");
            }
            options.repeatPerDirection = *value;
            ++i;
        } else if (argument == "--confirm-live-api-costs") {
            options.confirmedLiveAPICosts = true;
        } else {
            throw Error::invalidArguments("未知 AI 网关验收参数：" + argument);
        }
    }
    return options;
}

bool KestrovaAIBrokerSmokeReport::ok() const {
    std::int64_t zh = 0;
    std::int64_t en = 0;
    for (const auto& attempt : attempts) (attempt.direction == "zh-to-en" ? zh : en) += 1;
    // Both directions must reach the requested count. With 3 requested, 3 and 3 pass, while 3 and
    // 2 fail even if no failure was recorded.
    return failures.empty() && zh == requestedPerDirection && en == requestedPerDirection;
}

json::JSON KestrovaAIBrokerSmokeReport::jsonObject() const {
    json::JSON report = json::JSON::object();
    std::int64_t zh = 0;
    std::int64_t en = 0;
    std::vector<std::int64_t> latencies;
    report["attempts"] = json::JSON::array();
    for (const auto& attempt : attempts) {
        (attempt.direction == "zh-to-en" ? zh : en) += 1;
        latencies.push_back(attempt.latencyMilliseconds);
        report["attempts"].push_back({{"direction", attempt.direction},
                                      {"latencyMilliseconds", attempt.latencyMilliseconds},
                                      {"outputCharacters", attempt.outputCharacters}});
    }
    report["failures"] = json::JSON::array();
    for (const auto& failure : failures) {
        report["failures"].push_back(
            {{"direction", failure.direction}, {"attempt", failure.attempt}, {"diagnosticCode", failure.diagnosticCode}});
    }
    report["ok"] = ok();
    report["credentialSource"] = credentialSource;
    report["localCredentialLoaderDisabled"] = true;
    report["bundledLongTermCredentialPresent"] = false;
    report["requestedPerDirection"] = requestedPerDirection;
    // This repeats pacingSeconds (1.5 s) as a literal in milliseconds; the two have to be changed
    // together.
    report["pacingMilliseconds"] = 1500;
    report["chineseToEnglishSuccesses"] = zh;
    report["englishToChineseSuccesses"] = en;
    // Only successful requests have a latency, so there is no percentile when all of them failed.
    // By nearest rank, 20 latencies give index 18, the second largest.
    json::setIfPresent(report, "latencyP95Milliseconds", KestrovaAIBrokerSmokeCommand::percentile(latencies, 0.95));
    return report;
}

bool KestrovaAIBrokerSmokeCommand::isRequested(const std::vector<std::string>& arguments) {
    return eval_internal::isTaskRequested(arguments, "ai-broker-smoke");
}

std::optional<std::int64_t> KestrovaAIBrokerSmokeCommand::percentile(std::vector<std::int64_t> values, double fraction) {
    return KestrovaEvalCommand::percentile(std::move(values), fraction);
}

std::string KestrovaAIBrokerSmokeCommand::diagnosticCode(const DeepSeekFinalRewriteError& error,
                                                         const std::string& presentationCode) {
    // Only a quality rejection with a non-empty reason gets its own code; a reason of "empty"
    // would give "translation_empty". Every other case keeps the presentation's code.
    if (error.errorCase() == DeepSeekFinalRewriteError::Case::translationQualityRejected && !error.reason().empty()) {
        return "translation_" + error.reason();
    }
    return presentationCode;
}

int KestrovaAIBrokerSmokeCommand::run(const std::vector<std::string>& arguments, const Dependencies& dependencies) {
    const auto options = KestrovaAIBrokerSmokeOptions::parse(arguments);
    auto& out = *console();
    // This comes before the translator is built, so an unconfirmed run sends nothing and prints no
    // report.
    if (!options.confirmedLiveAPICosts) {
        out.writeErrorLine("未提供 --confirm-live-api-costs；没有发起 AI 网关请求。");
        return 2;
    }
    if (dependencies.resourcesFolder) {
        // The error_code overload keeps a file system error from being thrown out of this check.
        std::error_code ignored;
        if (std::filesystem::exists(*dependencies.resourcesFolder / "KestrovaEmbeddedConfig/DeepSeek.json", ignored)) {
            throw KestrovaEvalCommandError::invalidManifest("发行包内不应包含长期 AI 密钥");
        }
    }
    // An exception from here or from a translate call leaves run() without a report; only an
    // outcome without text is recorded as a failure.
    const auto translate = dependencies.makeTranslator();

    KestrovaAIBrokerSmokeReport report;
    report.requestedPerDirection = options.repeatPerDirection;
    const std::string total = std::to_string(options.repeatPerDirection);
    for (std::int64_t attempt = 1; attempt <= options.repeatPerDirection; ++attempt) {
        // The inner loop runs over the directions, so requests alternate between them instead of
        // finishing one direction first.
        for (const auto& direction : directions) {
            const std::string label =
                std::string("AI broker smoke ") + direction.name + " " + std::to_string(attempt) + "/" + total;
            out.writeErrorLine(label + " started.");
            const auto start = dependencies.clock.now();
            // A new UUID gives every request its own session id.
            const auto outcome = translate(direction.source, direction.target, "ai-broker-smoke-" + crypto::makeUUID());
            // Success depends on the text being present, not on its content; an empty string would
            // count as a pass with 0 characters.
            if (outcome.text) {
                const auto latency = KestrovaEvalCommand::milliseconds(start, dependencies.clock);
                report.attempts.push_back(
                    {direction.name, latency, static_cast<std::int64_t>(text::graphemeCount(*outcome.text))});
                out.writeErrorLine(label + " passed (latency=" + std::to_string(latency) + "ms).");
            } else {
                report.failures.push_back({direction.name, attempt, outcome.diagnosticCode});
                out.writeErrorLine(label + " failed (" + outcome.diagnosticCode + ").");
            }
            // The pause follows every request, failed ones and the last one included, and falls
            // outside the measured latency. Ten per direction means 20 pauses, 30 s in all.
            if (dependencies.sleep) dependencies.sleep(pacingSeconds);
        }
    }
    out.writeOutputLine(json::compact(report.jsonObject()));
    return report.ok() ? 0 : 1;
}

} // namespace kestrova
