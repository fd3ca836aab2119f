// The evaluation mode's entry ("--kestrova-eval <task> ..."): picks the task, runs it to its end, turns a failure
// into one line on standard error and an exit status; plus what every task shares (elapsed milliseconds, the
// JSON Lines writer, the run record). Stateless; every call blocks the calling (background) thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteOptions.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalRewriteRun.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

struct KestrovaEvalServices;

// The tasks the entry dispatches to. Each returns its exit status or throws; the entry reports what it throws.
struct KestrovaEvalTasks {
    using Arguments = std::vector<std::string>;
    std::function<int(const Arguments&)> aiBrokerSmoke;
    std::function<int(const Arguments&, const std::filesystem::path&)> asrBrokerSmoke;
    std::function<int(const Arguments&, const std::filesystem::path&)> asrEvaluation;
    // Runs a parsed, confirmed rewrite evaluation; a normal return is status 0.
    std::function<void(const KestrovaEvalRewriteOptions&, const std::filesystem::path&)> rewriteEvaluation;

    // The tasks this build has, over the application's configuration, session, secrets and recogniser.
    static KestrovaEvalTasks standard();
    static KestrovaEvalTasks standard(const KestrovaEvalServices& services);
};

struct KestrovaEvalCommand {
    // None only when no argument is "--kestrova-eval". Never throws: a task's error is written to standard error
    // (console) as "评测预测生成失败：" + its description, and becomes status 2.
    static std::optional<int> runIfRequested(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& currentDirectoryURL,
                                             const KestrovaEvalTasks& tasks = KestrovaEvalTasks::standard(),
                                             const Environment& environment = processEnvironment());

    // The rewrite evaluation of a parsed, confirmed command line. Throws KestrovaEvalCommandError (manifest
    // refusals, a run with failed rows), the decoding error of a manifest that does not decode,
    // DeepSeekFinalRewriteError::missingAPIKey, and the errors of the writer and run record.
    static void runRewrite(const KestrovaEvalRewriteOptions& options, const std::filesystem::path& currentDirectoryURL,
                           const KestrovaEvalRewriteRunDependencies& dependencies);

    // Nearest rank over the values sorted ascending: element max(ceil(n × fraction) − 1, 0); none when empty.
    static std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double fraction);

    // Whole milliseconds from `start` to now, truncated toward zero, 0 when negative.
    static std::int64_t milliseconds(WallTime since, const Clock& clock = systemClock());

    // One compact, key-sorted JSON object per line, each line ending in "\n"; "/" and non-ASCII text unescaped.
    // Creates missing parent folders and replaces `destination` atomically with a file private (0600) from its
    // creation. Everything is encoded before the disk is touched; on failure an earlier file stays as it was.
    template <typename Record>
    static void writeJSONLines(const std::vector<Record>& records, const std::filesystem::path& destination) {
        std::vector<json::JSON> values;
        values.reserve(records.size());
        for (const auto& record : records) values.emplace_back(record);
        writeJSONLineValues(values, destination);
    }
    static void writeJSONLineValues(const std::vector<json::JSON>& values, const std::filesystem::path& destination);

    // Has "scripts/eval_run_metadata.py" under `currentDirectoryURL` make the run record of a predictions file
    // (written by the script beside it as <predictions>.run.json). Its inputs go to a private temporary folder
    // that is removed on every way out. Throws KestrovaEvalCommandError::metadataFailed, or the system error of a
    // failed folder, file or launch. `safeConfiguration` must hold no credentials. `fallbackCount`, when given, is
    // the number of rows whose text is the protected fallback instead of a model answer (the rewrite task).
    static void createRunMetadata(const std::string& task, const std::string& systemName,
                                  const std::filesystem::path& manifestURL, const std::filesystem::path& outputURL,
                                  const std::string& provider, const std::string& model,
                                  const std::map<std::string, json::JSON>& safeConfiguration, std::int64_t errorCount,
                                  std::optional<std::int64_t> fallbackCount,
                                  const std::filesystem::path& currentDirectoryURL,
                                  const Environment& environment = processEnvironment(),
                                  const UserDefaults& userDefaults = *standardUserDefaults());

    // Where the run-record script puts the record of a predictions file: beside it, "<predictions>.run.json".
    static std::filesystem::path runRecordPath(const std::filesystem::path& outputURL) {
        return outputURL.string() + ".run.json";
    }

    // Longest the run-record script may take before it is stopped and the record counts as failed.
    static constexpr double runMetadataTimeLimitSeconds = 600;
};

} // namespace kestrova
