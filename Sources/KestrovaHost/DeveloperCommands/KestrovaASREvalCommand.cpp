/*
 * Turns a manifest of recordings into prediction rows in three stages: refuse, recognise, record.
 * The first stage settles the options, manifest, dictionary, credentials and feature flags, and a
 * failure there throws before a recording is sent. The loop then takes the entries in manifest
 * order and turns an entry's error into a row of its own, so one bad recording does not end the
 * run. The rows must be on disk before the run record is made, because the record is created from
 * their path. Failed entries are raised last of all, once those files exist.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaASREvalCommand.h"

#include <chrono>
#include <random>
#include <set>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalASROptions.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Recognition/TencentCloudASRCredentialStore.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"
#include "KestrovaCore/Recognition/VoiceASRReconciliationPolicy.h"
#include "KestrovaCore/Recognition/VoiceASRRiskPolicy.h"
#include "KestrovaCore/Recognition/VoiceASRTechnicalNormalizer.h"
#include "KestrovaCore/Recognition/VoiceContextualHotwordSelector.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaHost/DeveloperCommands/Internal/EvalWorkflowHook.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaEvalErrorType.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
namespace {

using Error = KestrovaEvalCommandError;

// The snapshot is decoded from the very bytes that are hashed; a file that does not decode fails the run rather
// than being evaluated as an empty dictionary.
struct DictionarySnapshot {
    VoicePersonalDictionary dictionary;
    std::string sha256;
};

// The file is read once and the same bytes go to the parser and the hash, so the digest in the run
// record describes the dictionary that was really used. A missing file and an undecodable one get
// separate messages, both naming only the file, not its folder.
DictionarySnapshot loadDictionarySnapshot(const std::filesystem::path& file) {
    // With an error code, exists() answers false instead of throwing, so a path that cannot be
    // examined is reported as missing too.
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) {
        throw Error::invalidManifest("词典快照不存在：" + file.filename().string());
    }
    const auto bytes = eval_internal::readWholeFile(file);
    const auto parsed = json::parse(bytes);
    try {
        // Caught just below, so broken JSON, a non-object such as a list, and a standard exception
        // from fromJSON end in the same message.
        if (!parsed || !parsed->is_object()) throw std::invalid_argument("not an object");
        return {VoicePersonalDictionary::fromJSON(*parsed), crypto::hex(crypto::sha256(bytes))};
    } catch (const std::exception&) {
        throw Error::invalidManifest("词典快照无法解码：" + file.filename().string());
    }
}

// An entry without a context gets a default one, and its id still goes in first. The dictionary
// inside the context is left empty; the run's own snapshot is handed separately to the hotword
// calls.
VoiceRewriteContext contextFor(const KestrovaEvalASREntry& entry) {
    const auto context = entry.context.value_or(KestrovaEvalEntryContext{});
    return VoiceRewriteContext(entry.id, context.sourceApplicationName, context.sourceApplicationBundleIdentifier,
                               context.browserDomain, context.focusedElementRole, context.focusedElementDescription,
                               context.focusedTextPreview, false, VoicePersonalDictionary());
}

// Both ends are included, so the value is positive and has at most ten digits. The upper end
// exceeds the 32-bit limit of 2,147,483,647, hence the 64-bit type. The generator is seeded once
// per thread and then only advanced.
std::int64_t randomNonce() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::int64_t>(1, 9'999'999'999)(generator);
}

} // namespace

bool KestrovaASREvalCommand::isRequested(const std::vector<std::string>& arguments) {
    return eval_internal::isTaskRequested(arguments, "asr");
}

int KestrovaASREvalCommand::run(const std::vector<std::string>& arguments, const std::filesystem::path& currentDirectoryURL,
                                const KestrovaASREvalDependencies& dependencies) {
    const auto& environment = dependencies.environment;
    const auto options = KestrovaEvalASROptions::parse(arguments, currentDirectoryURL, environment);
    // Parsing comes first, so a malformed command line throws even without the confirmation; a
    // well-formed one stops here, before the manifest, dictionary or key files are opened.
    if (!options.confirmedLiveAPICosts) {
        console()->writeErrorLine("未提供 --confirm-live-api-costs；没有读取 ASR 凭据或发起 API 请求。");
        return 2;
    }
    // The run record has no option of its own: its path follows from --output, so "out.jsonl" also
    // claims "out.jsonl.run.json". It is listed here so that an input at that derived path is
    // checked as well.
    std::vector<eval_internal::NamedFile> outputs{{"--output", options.outputURL},
                                                  {"--output 的运行身份证", KestrovaEvalCommand::runRecordPath(options.outputURL)}};
    if (options.boundaryOutputURL) outputs.push_back({"--boundary-output", *options.boundaryOutputURL});
    eval_internal::refuseOutputsOverInputs({{"--manifest", options.manifestURL}, {"--dictionary", options.dictionaryURL}},
                                           outputs);
    const auto dataset = KestrovaEvalASRDataset::decode(eval_internal::readWholeFile(options.manifestURL));
    // The empty case needs its own test, since any_of over no entries is false and an empty
    // manifest would otherwise pass.
    const bool incomplete = dataset.entries.empty() ||
                            std::any_of(dataset.entries.begin(), dataset.entries.end(), [](const auto& entry) {
                                return !entry.humanReviewed || entry.id.empty() || entry.audio.empty();
                            });
    if (incomplete) throw Error::invalidManifest("ASR manifest 为空或包含未人工复核/缺字段条目");
    // Duplicates collapse in the set: the ids a, b, a give 2 against 3 entries, and the run is
    // refused. Ids must be unique because the workflow map below is keyed by them and emplace
    // would silently keep the first.
    std::set<std::string> ids;
    for (const auto& entry : dataset.entries) ids.insert(entry.id);
    if (ids.size() < dataset.entries.size()) throw Error::invalidManifest("ASR manifest 包含重复 ID");
    // Every recording must lie under the audio root; checked before anything is sent.
    std::vector<std::filesystem::path> audioPaths;
    // Stays parallel to dataset.entries: the loop below reads audioPaths[k] for entry k, so
    // neither may be reordered or filtered alone.
    for (const auto& entry : dataset.entries) audioPaths.push_back(entry.resolvedAudioPath(options.audioRootURL));

    const auto snapshot = loadDictionarySnapshot(options.dictionaryURL);
    // The two locations switch together. With credentialFile set, the bundled location is whatever
    // the dependencies hold, even none; without it, both are the standard ones and
    // bundledCredentialFile is not looked at.
    const auto credentials = TencentCloudASRCredentialStore::load(
        environment, dependencies.credentialFile.value_or(TencentCloudASRCredentialStore::defaultFileURL(environment)),
        dependencies.credentialFile ? dependencies.bundledCredentialFile
                                    : TencentCloudASRCredentialStore::defaultBundledFileURL(environment));
    if (!credentials.isComplete()) throw TencentCloudRealtimeASRError::missingCredentials(credentials.missingFieldNames());
    // Both flags are read once, before the loop, so a setting changed during a long run cannot
    // split the entries between two behaviours.
    const bool contextualTerminology = VoiceQualityFeatureFlags::isEnabled(
        VoiceQualityFeature::contextualTerminologyV2, dependencies.userDefaults, environment);
    const bool riskSecondPass = VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::riskSecondPassASRV2,
                                                                    dependencies.userDefaults, environment);

    // An entry that names no workflow counts as "general". The hook is a local of run, so it lives
    // through the loop and the writing that follows.
    std::map<std::string, std::string> workflowByID;
    for (const auto& entry : dataset.entries) workflowByID.emplace(entry.id, entry.workflowIdentifier.value_or("general"));
    eval_internal::EvalWorkflowHook hook(std::move(workflowByID));

    const auto& clock = dependencies.clock;
    const auto& dictionary = snapshot.dictionary;
    std::vector<KestrovaEvalASRPrediction> predictions;
    std::vector<KestrovaEvalASRBoundaryRow> boundaryRows;
    std::int64_t failures = 0;
    const auto total = dataset.entries.size();
    for (std::size_t k = 0; k < total; ++k) {
        const auto& entry = dataset.entries[k];
        // Taken before the recording is read, so the latency of a row covers file reading, hotword
        // selection, streaming and any second pass.
        const auto start = clock.now();
        try {
            const auto pcm = KestrovaFrozenPCM::read(audioPaths[k]);
            const auto context = contextFor(entry);
            std::optional<std::string> hotwordList;
            std::vector<std::string> activeHotwords;
            // Two values come out of either branch: hotwordList goes to the recogniser, while
            // activeHotwords is used only when a second pass is reconciled. A selection without a
            // list falls back to the dictionary's list for this context, but activeHotwords still
            // follows the selected terms.
            if (contextualTerminology) {
                const auto selection = VoiceContextualHotwordSelector::select(dictionary, &context, 64);
                hotwordList = selection.hotwordList ? selection.hotwordList : dictionary.hotwordList(context);
                for (const auto& term : selection.terms) activeHotwords.push_back(term.phrase());
            } else {
                hotwordList = dictionary.hotwordList(context);
                for (const auto& term : dictionary.terms()) {
                    // The cap counts accepted phrases, not terms looked at: a phrase refused by
                    // the check below takes up none of the 128 places.
                    if (activeHotwords.size() == 128) break;
                    if (VoiceContextualHotwordSelector::isSafeASRHotword(term.phrase())) activeHotwords.push_back(term.phrase());
                }
            }
            // Computed per entry, as are the UUID and nonce. The second time is 600 seconds after
            // the first, so one pair made before the loop would grow old during a long run. The
            // last argument is on only when boundary rows were asked for.
            const auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
            const TencentCloudRealtimeASRConfiguration configuration(credentials, crypto::makeUUID(), timestamp,
                                                                     timestamp + 600, randomNonce(), hotwordList,
                                                                     options.boundaryOutputURL.has_value());
            const auto result = dependencies.transcribe(pcm.data, configuration);
            // Added before the second pass, so an entry that fails there has a boundary row beside
            // its error row. One whose streaming fails has none, and the boundary file can be
            // shorter than the predictions.
            if (options.boundaryOutputURL) boundaryRows.push_back({entry.id, entry.audio, result.segments});

            std::string finalText = result.transcript;
            if (riskSecondPass) {
                const auto assessment = VoiceASRRiskPolicy::assess(result.transcript, pcm.durationSeconds, pcm.meanRMS,
                                                                   pcm.clippingRatio, result.revisionCount);
                // A score of exactly 0.6 qualifies. The callback is tested before it is called
                // because an empty std::function throws. An error from the second pass fails the
                // whole entry; the first transcript is not used in its place.
                if (assessment.score >= 0.6 && dependencies.secondPassAvailable && dependencies.secondPassAvailable()) {
                    const auto secondary = dependencies.secondPass(pcm);
                    finalText = VoiceASRReconciliationPolicy::reconcile(result.transcript, secondary, activeHotwords, true).text;
                }
            }
            // The last statement of the try block, so an error caught below cannot leave two rows
            // for one entry. The initialisers run in order, which puts the normalisation inside
            // the measured latency.
            predictions.push_back({.id = entry.id,
                                   .audio = entry.audio,
                                   .transcript = VoiceASRTechnicalNormalizer::normalize(finalText, &context),
                                   .latencyMs = KestrovaEvalCommand::milliseconds(start, clock)});
        } catch (...) {
            // Catches whatever was thrown, so the loop goes on. The row keeps the id, audio and
            // latency but sets no transcript; the error fields tell it from a recording in which
            // nothing was said.
            const auto error = std::current_exception();
            failures += 1;
            predictions.push_back({.id = entry.id,
                                   .audio = entry.audio,
                                   .latencyMs = KestrovaEvalCommand::milliseconds(start, clock),
                                   .errorType = evalErrorTypeName(error),
                                   .errorMessage = evalErrorDescription(error),
                                   .errorCode = evalRecognizerErrorCode(error)});
            // Said as it happens: a refused key fails every entry, and the run should not look merely slow.
            console()->writeErrorLine("ASR 条目 " + entry.id + " 失败：" + *predictions.back().errorMessage);
        }
        console()->writeOutputLine("ASR 预测进度：" + std::to_string(k + 1) + " / " + std::to_string(total));
    }

    // Written once, after the loop, with the failed rows included. A process stopped midway
    // therefore leaves no new predictions file.
    KestrovaEvalCommand::writeJSONLines(predictions, options.outputURL);
    if (options.boundaryOutputURL) KestrovaEvalCommand::writeJSONLines(boundaryRows, *options.boundaryOutputURL);
    // Describes the conditions of the run and must stay free of credentials. Second-pass
    // availability is asked again here, so it is the answer at the end of the loop, and false when
    // no callback was given.
    const std::map<std::string, json::JSON> configuration{
        {"audioSource", "frozenWAV"},
        {"chunkDurationMs", 200},
        {"dictionarySHA256", snapshot.sha256},
        {"dictionaryTermCount", static_cast<std::int64_t>(dictionary.terms().size())},
        {"needVAD", true},
        {"riskSecondPassAvailable", dependencies.secondPassAvailable ? dependencies.secondPassAvailable() : false},
        {"vadSilenceTimeMs", 800},
    };
    KestrovaEvalCommand::createRunMetadata("asr", options.systemName, options.manifestURL, options.outputURL, "tencent",
                                           "16k_zh_en", configuration, failures, std::nullopt, currentDirectoryURL, environment,
                                           dependencies.userDefaults);
    // The entry point turns this into status 2. With 3 failures among 20 entries, all 20 rows and
    // the record are already on disk.
    if (failures > 0) {
        throw Error::invalidManifest("ASR 预测有 " + std::to_string(failures) + " 条失败；运行身份证会阻止发布评分");
    }
    console()->writeOutputLine("ASR predictions：" + options.outputURL.string());
    console()->writeOutputLine("Run metadata：" + KestrovaEvalCommand::runRecordPath(options.outputURL).string());
    return 0;
}

} // namespace kestrova
