/*
 * Sends the target variants of a manifest's entries one after another through a single rewrite
 * service and records a row for success and failure alike. Output paths, manifest and API key are
 * checked before the first request. A failed rewrite is counted and the loop goes on, so one bad
 * answer does not cost the rest of the run. Rows and run record are written before the failure
 * count becomes an exception, so the results are still there when the command reports an error.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaEvalRewriteRun.h"

#include <algorithm>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteRecords.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaHost/DeveloperCommands/Internal/EvalWorkflowHook.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
void KestrovaEvalCommand::runRewrite(const KestrovaEvalRewriteOptions& options, const std::filesystem::path& currentDirectoryURL,
                          const KestrovaEvalRewriteRunDependencies& dependencies) {
    // The run record's path is derived from the output path, so it is checked beside it, before
    // the manifest is read.
    eval_internal::refuseOutputsOverInputs(
        {{"--manifest", options.manifestURL}},
        {{"--output", options.outputURL}, {"--output 的运行身份证", runRecordPath(options.outputURL)}});
    const auto dataset = KestrovaEvalRewriteDataset::decode(eval_internal::readWholeFile(options.manifestURL));
    dataset.validate();

    std::map<std::string, std::string> workflowByID;
    // emplace keeps the first workflow if an id occurs twice.
    for (const auto& entry : dataset.entries) workflowByID.emplace(entry.id, entry.workflowIdentifier);
    eval_internal::EvalWorkflowHook hook(std::move(workflowByID));

    const auto service = dependencies.loadService();
    if (!service.hasAPIKey) throw DeepSeekFinalRewriteError::missingAPIKey();

    std::vector<KestrovaEvalRewritePrediction> rows;
    std::int64_t failures = 0;
    std::int64_t fallbacks = 0;
    const auto total = dataset.entries.size();
    // Counts from 1 so that the progress line can print number as it is; the entry's index is
    // number - 1.
    for (std::size_t number = 1; number <= total; ++number) {
        const auto& entry = dataset.entries[number - 1];
        const auto language = KestrovaEvalRewriteVariants::outputLanguage(entry.outputLanguage);
        const auto context = KestrovaEvalRewriteVariants::rewriteContext(entry);
        // The targets map is ordered by name, which is the order the variants are asked in.
        for (const auto& [variant, expected] : entry.targets) {
            const auto start = dependencies.clock.now();
            try {
                // Resolved inside the try, so a throw here costs one failed row; a throw from the
                // language or context above ends the whole run.
                const auto style = KestrovaEvalRewriteVariants::rewriteStyle(variant);
                auto answer = service.rewrite(entry.sourceText, language, style, context);
                if (answer.fallbackUsed) fallbacks += 1;
                rows.push_back({.id = entry.id,
                                .variant = variant,
                                .prediction = std::move(answer.text),
                                .latencyMs = KestrovaEvalCommand::milliseconds(start, dependencies.clock),
                                .fallbackUsed = answer.fallbackUsed ? std::optional<bool>(true) : std::nullopt});
            } catch (...) {
                // A failed row has an error type and no prediction, but still its latency. An
                // entry with three variants therefore adds three rows whatever happens.
                failures += 1;
                rows.push_back({.id = entry.id,
                                .variant = variant,
                                .latencyMs = KestrovaEvalCommand::milliseconds(start, dependencies.clock),
                                .errorType = service.errorType(std::current_exception())});
            }
        }
        console()->writeOutputLine("Rewrite 预测进度：" + std::to_string(number) + " / " + std::to_string(total));
    }

    KestrovaEvalCommand::writeJSONLines(rows, options.outputURL);
    // Must follow the loop, since safeConfiguration() reports what the requests used and both
    // counters are final only now.
    KestrovaEvalCommand::createRunMetadata("rewrite", options.systemName, options.manifestURL, options.outputURL,
                                           service.providerID, service.model, service.safeConfiguration(), failures,
                                           fallbacks, currentDirectoryURL, dependencies.environment,
                                           dependencies.userDefaults);
    if (failures > 0) {
        throw KestrovaEvalCommandError::invalidManifest("预测完成但有 " + std::to_string(failures) +
                                                        " 条失败；运行身份证会阻止发布评分");
    }
    console()->writeOutputLine("Rewrite predictions：" + options.outputURL.string());
    console()->writeOutputLine("Run metadata：" + runRecordPath(options.outputURL).string());
}

} // namespace kestrova
