/*
 * Dispatches an evaluation command line to its task and supplies the helpers the tasks share.
 * Control enters at runIfRequested, which tries the named smoke and recognition tasks first and
 * gives the remaining command lines to the rewrite parser; errors from any of them meet in one
 * handler. The helpers hold no state between calls. A task writes its rows first and asks for the
 * run record afterwards, since the record script is given the path of the finished predictions.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <unistd.h>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalErrorType.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Process/ChildProcess.h"

namespace kestrova {
namespace {

// Owner only. The folder also needs the execute bit, without which its files could not be reached.
constexpr auto privateFile = std::filesystem::perms(0600);
constexpr auto privateFolder = std::filesystem::perms(0700);

void reportFailure(const std::string& description) {
    console()->writeErrorLine("评测预测生成失败：" + description);
}

// Removes the run record's input folder on every way out; a failed removal is ignored.
class TemporaryFolderGuard {
public:
    explicit TemporaryFolderGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~TemporaryFolderGuard() {
        // The error code keeps a failed removal from throwing; an exception leaving a destructor
        // would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other guard's owner
    // still needed it.
    TemporaryFolderGuard(const TemporaryFolderGuard&) = delete;
    TemporaryFolderGuard& operator=(const TemporaryFolderGuard&) = delete;

private:
    std::filesystem::path folder_;
};

} // namespace

std::optional<int> KestrovaEvalCommand::runIfRequested(const std::vector<std::string>& arguments,
                                                       const std::filesystem::path& currentDirectoryURL,
                                                       const KestrovaEvalTasks& tasks,
                                                       const Environment& environment) {
    if (!eval_internal::evalFlagIndex(arguments)) return std::nullopt;
    try {
        // A task word whose task this build lacks is said so, rather than handed to the rewrite parser.
        const auto unavailable = [](const std::string& word) {
            // Only builds the error; the call sites throw it, so it reaches the handler below like
            // a task's own failure. Testing the std::function first keeps an absent task from
            // surfacing as an obscure empty-call error.
            return KestrovaEvalCommandError::invalidArguments("此构建没有 --kestrova-eval " + word + " 任务");
        };
        if (eval_internal::isTaskRequested(arguments, "ai-broker-smoke")) {
            if (!tasks.aiBrokerSmoke) throw unavailable("ai-broker-smoke");
            return tasks.aiBrokerSmoke(arguments);
        }
        if (eval_internal::isTaskRequested(arguments, "asr-broker-smoke")) {
            if (!tasks.asrBrokerSmoke) throw unavailable("asr-broker-smoke");
            return tasks.asrBrokerSmoke(arguments, currentDirectoryURL);
        }
        if (eval_internal::isTaskRequested(arguments, "asr")) {
            if (!tasks.asrEvaluation) throw unavailable("asr");
            return tasks.asrEvaluation(arguments, currentDirectoryURL);
        }
        const auto options = KestrovaEvalRewriteOptions::parse(arguments, currentDirectoryURL, environment);
        if (!options) return std::nullopt;
        // Confirmed here because rewriteEvaluation expects options that already are; the
        // recognition evaluation checks its own. This comes before the availability test, so an
        // unconfirmed command gets this message even when the rewrite task is absent.
        if (!options->confirmedLiveAPICosts) {
            console()->writeErrorLine("未提供 --confirm-live-api-costs；没有发起任何 API 请求。");
            return 2;
        }
        if (!tasks.rewriteEvaluation) throw unavailable("rewrite");
        tasks.rewriteEvaluation(*options, currentDirectoryURL);
        return 0;
    } catch (...) {
        reportFailure(evalErrorDescription(std::current_exception()));
        return 2;
    }
}

// Takes the values by copy, so sorting leaves the caller's order alone. Ten values at 0.95 give
// ceil(9.5) − 1 = 9, the largest; at 0.5 they give index 4, the fifth smallest. The clamp turns
// the −1 of fraction 0 into the first element and holds a fraction above 1 to the last.
std::optional<std::int64_t> KestrovaEvalCommand::percentile(std::vector<std::int64_t> values, double fraction) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::int64_t>(std::ceil(static_cast<double>(values.size()) * fraction)) - 1;
    const auto index = std::clamp<std::int64_t>(rank, 0, static_cast<std::int64_t>(values.size()) - 1);
    return values[static_cast<std::size_t>(index)];
}

std::int64_t KestrovaEvalCommand::milliseconds(WallTime since, const Clock& clock) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
    // Wall time can be set back between the two readings, which would make the difference
    // negative.
    return elapsed < 0 ? 0 : static_cast<std::int64_t>(elapsed);
}

void KestrovaEvalCommand::writeJSONLineValues(const std::vector<json::JSON>& values,
                                              const std::filesystem::path& destination) {
    std::string text;
    for (const auto& value : values) {
        text += json::compact(value);
        text += '\n';
    }
    // No records still give a single line break, not a file of zero bytes.
    if (values.empty()) text = "\n";
    // A bare file name such as "out.jsonl" has no parent, and there is then no folder to create.
    if (destination.has_parent_path()) filesystem::createDirectories(destination.parent_path());
    filesystem::writeFileAtomically(destination, text, privateFile);
}

void KestrovaEvalCommand::createRunMetadata(const std::string& task, const std::string& systemName,
                                            const std::filesystem::path& manifestURL,
                                            const std::filesystem::path& outputURL, const std::string& provider,
                                            const std::string& model,
                                            const std::map<std::string, json::JSON>& safeConfiguration,
                                            std::int64_t errorCount, std::optional<std::int64_t> fallbackCount,
                                            const std::filesystem::path& currentDirectoryURL,
                                            const Environment& environment, const UserDefaults& userDefaults) {
    // The UUID gives each call its own folder, so runs at the same time do not overwrite or remove
    // each other's inputs.
    const auto folder = directories::temporary(environment) / ("KestrovaEvalMetadata-" + crypto::makeUUID());
    filesystem::createDirectories(folder, privateFolder);
    // Must stay a named local: an unnamed temporary would be destroyed at once and take the folder
    // with it before the script had read its files.
    TemporaryFolderGuard removeFolder(folder);

    json::JSON flags = json::JSON::object();
    // Walks the whole enumeration, so a newly added feature enters the record without a change
    // here. The states are resolved from the same defaults and environment that the caller passes
    // in.
    for (const auto feature : allCases<VoiceQualityFeature>()) {
        flags[std::string(rawValue(feature))] = VoiceQualityFeatureFlags::isEnabled(feature, userDefaults, environment);
    }
    const auto flagsFile = folder / "feature-flags.json";
    filesystem::writeFileAtomically(flagsFile, json::pretty(flags), privateFile);

    json::JSON configuration = json::JSON::object();
    for (const auto& [key, value] : safeConfiguration) configuration[key] = value;
    const auto configurationFile = folder / "config.json";
    filesystem::writeFileAtomically(configurationFile, json::pretty(configuration), privateFile);

    const auto script = currentDirectoryURL / "scripts" / "eval_run_metadata.py";
    std::error_code error;
    // Stricter than the launch needs, since python3 could run a script without the execute bit. A
    // path that cannot be examined counts as not found.
    if (!std::filesystem::is_regular_file(script, error) || ::access(script.c_str(), X_OK) != 0) {
        throw KestrovaEvalCommandError::metadataFailed("找不到可执行的 scripts/eval_run_metadata.py");
    }

    ChildProcessRequest request;
    // env looks python3 up on the PATH, so no fixed interpreter location is assumed.
    request.executable = "/usr/bin/env";
    request.arguments = {"python3",          script.string(),
                         "create",           "--task",
                         task,               "--system-name",
                         systemName,         "--manifest",
                         manifestURL.string(), "--predictions",
                         outputURL.string(), "--provider",
                         provider,           "--model",
                         model,              "--feature-flags-json",
                         flagsFile.string(), "--config-json",
                         configurationFile.string(), "--error-count",
                         std::to_string(errorCount)};
    // None and zero differ: zero is passed on as "--fallback-count 0", while none leaves the
    // option out, as the recognition evaluation does.
    if (fallbackCount) {
        request.arguments.push_back("--fallback-count");
        request.arguments.push_back(std::to_string(*fallbackCount));
    }
    request.environment = environment;
    request.workingDirectory = currentDirectoryURL;
    request.timeLimitSeconds = runMetadataTimeLimitSeconds;
    const auto result = runChildProcess(request);
    if (result.succeeded()) return;
    // The script's own words become the error when it left some. Output that is only white space
    // trims to nothing and gets the fixed text instead.
    const auto reason = text::trimmed(text::sanitizedUTF8(result.standardError));
    throw KestrovaEvalCommandError::metadataFailed(reason.empty() ? "运行身份证创建失败" : reason);
}

} // namespace kestrova
