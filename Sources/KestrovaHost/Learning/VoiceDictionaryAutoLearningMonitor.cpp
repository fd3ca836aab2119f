/*
 * Runs one coroutine per insertion of dictated text, which polls the target field and lets a state
 * machine judge the readings. A new insertion or an explicit cancel ends the earlier observation
 * first. The coroutine owns its observation data but not the monitor, so after each wait it tests
 * a weak lifetime pointer before it touches a member again. It ends at a committed correction, at
 * withdrawn consent, on cancellation or when the window has run out. Log lines and the learning
 * judge's work go to other queues and carry copies, so they do not need the monitor to live on.
 */
#include "KestrovaHost/Learning/VoiceDictionaryAutoLearningMonitor.h"

#include <nlohmann/json.hpp>

#include "KestrovaCore/Dictionary/VoiceLearningObservationStateMachine.h"
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"
#include "KestrovaPlatform/Base/Directories.h"

namespace kestrova {

namespace {

// Gives the log lengths in place of the words: "teh" corrected to "the" becomes
// "incorrectCharacters:3;correctedCharacters:3".
std::string candidateMetadata(const VoiceDictionaryCorrectionCandidate& candidate) {
    return "incorrectCharacters:" + std::to_string(text::graphemeCount(candidate.incorrectText)) +
           ";correctedCharacters:" + std::to_string(text::graphemeCount(candidate.correctedText));
}

WallTime machineTime(double seconds) {
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

std::filesystem::path VoiceDictionaryAutoLearningMonitor::defaultLogFileURL(const Environment& environment) {
    return directories::logs(environment) / "DictionaryLearning.jsonl";
}

VoiceDictionaryAutoLearningMonitor::VoiceDictionaryAutoLearningMonitor(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    // log() uses the queue without a null check, so one must exist from here on.
    if (!dependencies_.logQueue) dependencies_.logQueue = std::make_shared<SerialQueue>("Kestrova.DictionaryLearningLog");
}

VoiceDictionaryAutoLearningMonitor::~VoiceDictionaryAutoLearningMonitor() {
    // The lifetime ends before the cancel, so a coroutine that resumes from here on finds its weak
    // pointer expired and returns without using the destroyed members.
    lifetime_.reset();
    if (observationTask_) observationTask_->cancel();
}

double VoiceDictionaryAutoLearningMonitor::now() const { return dependencies_.mainQueue.uptime(); }

void VoiceDictionaryAutoLearningMonitor::cancelObservation() {
    if (observationTask_) observationTask_->cancel();
    observationTask_.reset();
    // The coroutine holds its own shared pointer to the observation, so dropping this one never
    // frees data it still reads.
    current_.reset();
}

void VoiceDictionaryAutoLearningMonitor::observePossibleEdit(const std::string& insertedText,
                                                             const std::string& originalASRText,
                                                             const std::string& rewrittenText,
                                                             const VoiceRewriteContext& context,
                                                             const std::optional<RunningApplication>& targetApplication) {
    // Comes before the consent check, so an insertion that is then skipped still ends the previous
    // observation, and observation() gives none afterwards.
    cancelObservation();
    const std::size_t insertedCharacters = text::graphemeCount(insertedText);
    if (!dependencies_.localObservationEnabled()) {
        log("observation_skipped_without_consent", insertedCharacters, std::nullopt, std::nullopt, std::nullopt,
            targetApplication);
        return;
    }
    // Copies every argument: they are references, and the coroutine goes on long after this call
    // has returned.
    auto observation = std::make_shared<Observation>(
        Observation{insertedText, originalASRText, rewrittenText, context, targetApplication, insertedCharacters});
    // Must precede the move on the next line, which leaves `observation` empty.
    current_ = observation;
    observationTask_ = spawnTask(dependencies_.context, observe(std::move(observation), lifetime_));
}

void VoiceDictionaryAutoLearningMonitor::log(const std::string& event, std::size_t insertedCharacters,
                                             std::optional<std::size_t> baselineCharacters,
                                             std::optional<std::size_t> currentCharacters,
                                             const std::optional<std::string>& message,
                                             const std::optional<RunningApplication>& application) {
    nlohmann::json line{{"timestamp", dates::iso8601(dependencies_.clock.now())},
                        {"event", event},
                        {"insertedCharacters", insertedCharacters}};
    json::setIfPresent(line, "baselineCharacters", baselineCharacters);
    json::setIfPresent(line, "currentCharacters", currentCharacters);
    json::setIfPresent(line, "message", message);
    if (application && application->localizedName && !application->localizedName->empty()) {
        line["appName"] = *application->localizedName;
    }
    // The line is finished here and captured by value with the path and time, so the write needs
    // nothing of the monitor when the queue gets to it.
    dependencies_.logQueue->async([data = json::compact(line) + "\n", file = dependencies_.logFileURL,
                                   now = dependencies_.clock.now()] {
        try {
            KestrovaJSONLLogWriter::append(data, file, KestrovaJSONLLogWriter::Policy{4'194'304, 3, 604'800}, now);
        } catch (const std::exception&) {
            // A lost line must not end the observation.
        }
    });
}

Task<void> VoiceDictionaryAutoLearningMonitor::observe(std::shared_ptr<Observation> observation,
                                                       std::weak_ptr<int> alive) {
    // `this` may already be gone when the task first runs. Here and after each wait, `alive` is
    // tested before any member is used.
    if (alive.expired()) co_return;
    try {
        co_await dependencies_.sleeper.sleep(firstWaitSeconds);
    } catch (const std::exception&) {
    }
    if (alive.expired() || co_await isCurrentTaskCancelled()) co_return;

    const auto& application = observation->targetApplication;
    const std::size_t inserted = observation->insertedCharacters;
    Task<std::optional<std::string>> firstReading = dependencies_.textReader(application);
    const std::optional<std::string> firstText = co_await std::move(firstReading);
    if (alive.expired() || co_await isCurrentTaskCancelled()) co_return;
    // Edits made before this first reading become part of the baseline and do not count as
    // changes. If the field cannot be read, the inserted text itself is the baseline.
    const std::string baseline = firstText.value_or(observation->insertedText);
    const std::size_t baselineCharacters = text::graphemeCount(baseline);
    std::optional<VoiceInsertedTextProjection> projection;
    // Decided once per observation: if sampling is switched on later, there is no projection, and
    // reports carry the status unavailable without a final text.
    if (dependencies_.qualitySamplingEnabled()) {
        projection = VoiceInsertedTextProjection::make(baseline, observation->insertedText);
    }
    // Cuts the inserted part out of the whole field, so typing elsewhere need not count as an
    // edit. The comparison is exact: "hello" still reading "hello" is stableNoEdit, "hallo" is
    // edited.
    const auto finalTextAndStatus = [&](const std::string& fieldText) {
        std::pair<std::optional<std::string>, VoiceQualitySampleEditStatus> result{
            std::nullopt, VoiceQualitySampleEditStatus::unavailable};
        if (!projection) return result;
        const auto segment = projection->projectedText(fieldText);
        if (!segment) return result;
        result.first = *segment;
        result.second = *segment == observation->insertedText ? VoiceQualitySampleEditStatus::stableNoEdit
                                                               : VoiceQualitySampleEditStatus::edited;
        return result;
    };
    const auto report = [&](const std::string& fieldText, std::optional<VoiceDictionaryCorrectionCandidate> candidate,
                            std::optional<VoiceLearningCommitSignal> signal) {
        const auto [finalText, status] = finalTextAndStatus(fieldText);
        VoiceQualityEditObservation edit;
        // Reads the candidate's session ID, or the context's when it has none, before the
        // candidate is moved away below.
        edit.sessionID = candidate && candidate->sessionID ? candidate->sessionID : observation->context.sessionID();
        edit.finalInsertedText = finalText;
        edit.status = status;
        edit.candidate = std::move(candidate);
        edit.commitSignal = signal;
        if (dependencies_.onQualityObservationCompleted) dependencies_.onQualityObservationCompleted(edit);
    };

    log("observation_started", inserted, baselineCharacters, std::nullopt, std::nullopt, application);
    // The window starts after the first wait and reading, which therefore take nothing from its 60
    // s. It is tested only before a poll, so the last poll may end a little past it.
    const double deadline = now() + observationWindowSeconds;
    VoiceLearningObservationStateMachine machine(baseline, observation->originalASRText, observation->rewrittenText,
                                                 observation->context, stableDurationSeconds, unavailableGraceSeconds);
    int poll = 1;
    std::string previous = baseline;
    bool noEditReported = false;

    while (now() < deadline) {
        try {
            co_await dependencies_.sleeper.sleep(pollWaitSeconds);
        } catch (const std::exception&) {
        }
        if (alive.expired() || co_await isCurrentTaskCancelled()) co_return;
        // Asked again before each reading, so a withdrawn consent stops the next read of the
        // field. This exit sends no quality report.
        if (!dependencies_.localObservationEnabled()) {
            log("observation_stopped_after_consent_revoked", inserted, baselineCharacters, std::nullopt, std::nullopt,
                application);
            co_return;
        }
        Task<std::optional<std::string>> polling = dependencies_.textReader(application);
        const std::optional<std::string> reading = co_await std::move(polling);
        if (alive.expired() || co_await isCurrentTaskCancelled()) co_return;
        // Empty readings are passed on too, since the machine has its own grace period for an
        // unavailable field.
        const auto event = machine.observe(reading, machineTime(now()));
        using Kind = VoiceLearningObservationStateMachine::Event::Kind;
        switch (event.kind) {
        case Kind::candidatePending:
            if (event.candidate) {
                log("candidate_pending", inserted, baselineCharacters,
                    text::graphemeCount(reading.value_or("")), candidateMetadata(*event.candidate), application);
            }
            break;
        case Kind::candidateRejected:
            log("candidate_rejected_locally", inserted, baselineCharacters, text::graphemeCount(reading.value_or("")),
                "checkpoint:" + std::to_string(poll) + ";previousCharacters:" +
                    std::to_string(text::graphemeCount(previous)),
                application);
            break;
        case Kind::none:
            if (!reading) {
                // The checkpoint is the poll's number, counted from 1.
                log("snapshot_unavailable", inserted, baselineCharacters, std::nullopt,
                    "checkpoint:" + std::to_string(poll), application);
            } else if (!noEditReported && poll >= noEditReportPoll && *reading == baseline) {
                // At the tenth poll, after about 5 s of waits, an unchanged field is reported
                // once. Watching continues, so a second report may follow at the commit or at the
                // end of the window. A field that differs at poll 10 but matches the baseline
                // again at poll 14 is reported then.
                if (dependencies_.qualitySamplingEnabled()) report(*reading, std::nullopt, std::nullopt);
                // Set even when sampling is off, so switching it on later brings no late report of
                // this kind.
                noEditReported = true;
            }
            break;
        case Kind::committed:
            // A commit that lacks its candidate or signal is passed over and polling goes on.
            if (event.candidate && event.signal) {
                const VoiceDictionaryCorrectionCandidate candidate = *event.candidate;
                const VoiceLearningCommitSignal signal = *event.signal;
                // A commit can come with an empty reading; the count then uses the last text the
                // machine saw.
                const std::size_t current = text::graphemeCount(reading ? *reading : machine.lastObservedText());
                const std::string counts = candidateMetadata(candidate);
                log("candidate_committed", inserted, baselineCharacters, current,
                    "signal:" + std::string(rawValue(signal)) + ";" + counts, application);
                if (dependencies_.v2CaptureEnabled() && dependencies_.onCandidateCommitted) {
                    dependencies_.onCandidateCommitted(candidate, signal);
                }
                // The callback above may have destroyed the monitor, and log() needs it.
                if (alive.expired()) co_return;
                log("candidate_detected", inserted, baselineCharacters, current, counts, application);
                if (dependencies_.legacyAutomaticActivationEnabled() && dependencies_.learningService) {
                    if (dependencies_.onLearningStarted) dependencies_.onLearningStarted();
                    // Not tied to the observation: its result arrives even after a new observation began.
                    auto service = dependencies_.learningService;
                    auto finished = dependencies_.onLearningFinished;
                    // The job captures this address and copies, never `this`, so it may finish
                    // after the monitor is gone; the main queue must outlive it.
                    MainQueue* queue = &dependencies_.mainQueue;
                    service->queue()->async([service, finished, queue, candidate] {
                        auto result = service->learn(candidate);
                        // learn() runs on the service's queue, and the result is posted back so
                        // that `finished` runs on the main queue.
                        queue->post([finished, result] {
                            if (finished) finished(result);
                        });
                    });
                } else {
                    log("candidate_shadowed", inserted, baselineCharacters, current, counts, application);
                }
                // Reports the text the candidate was found in, not the latest reading. The return
                // then limits an observation to one committed correction.
                if (dependencies_.qualitySamplingEnabled()) report(candidate.editedText, candidate, signal);
                co_return;
            }
            break;
        }
        ++poll;
        // Kept for the next poll's rejection line, which logs the length before and after.
        previous = machine.lastObservedText();
    }
    log("observation_finished", inserted, baselineCharacters, std::nullopt, std::nullopt, application);
    // Uses the machine's last observed text, because the final poll may have read nothing.
    if (dependencies_.qualitySamplingEnabled()) report(machine.lastObservedText(), std::nullopt, std::nullopt);
}

} // namespace kestrova
