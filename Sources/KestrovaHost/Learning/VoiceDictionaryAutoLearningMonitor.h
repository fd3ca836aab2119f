// Watches the focused field after an insertion of dictated text: after a short wait it reads the field, then twice a
// second for up to a minute, and feeds every reading to the observation state machine, which finds the user's
// correction and decides when it is final. It reports a committed correction (knowledge-store learning), the user's
// final version of the inserted text (quality sample) and the older direct-save learning path's start and result.
// Every step is one line of "DictionaryLearning.jsonl", which never holds user text, only character counts.
//
// Main thread only (the main queue's io_context); the direct-save judge runs on the judge's own queue and hands its
// result back to the main queue. Destroying the monitor ends its observation silently.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"
#include "KestrovaCore/Dictionary/VoiceLearningCommitSignal.h"
#include "KestrovaCore/Learning/VoiceQualitySampleRecord.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaHost/Learning/VoiceDictionaryLearningService.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/Runtime/TaskSleeper.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova {

// What the monitor reports when it has finished watching a field.
struct VoiceQualityEditObservation {
    std::optional<std::string> sessionID;
    std::optional<std::string> finalInsertedText;
    VoiceQualitySampleEditStatus status = VoiceQualitySampleEditStatus::unavailable;
    std::optional<VoiceDictionaryCorrectionCandidate> candidate;
    std::optional<VoiceLearningCommitSignal> commitSignal;
    bool operator==(const VoiceQualityEditObservation&) const = default;
};

class VoiceDictionaryAutoLearningMonitor final {
public:
    static constexpr double firstWaitSeconds = 0.45;
    static constexpr double pollWaitSeconds = 0.5;
    static constexpr double observationWindowSeconds = 60;
    static constexpr double stableDurationSeconds = 1.5;
    static constexpr double unavailableGraceSeconds = 0.75;
    static constexpr int noEditReportPoll = 10;

    // Reads the field's text (none when it cannot be read). Awaited: the read waits on the target application, so it
    // runs off the main thread wherever that may block.
    using TextReader = std::function<Task<std::optional<std::string>>(std::optional<RunningApplication>)>;
    using Switch = std::function<bool()>;

    struct Dependencies {
        TextReader textReader;
        std::shared_ptr<VoiceDictionaryLearningService> learningService;
        boost::asio::io_context& context;
        MainQueue& mainQueue;
        TaskSleeper& sleeper;
        const Clock& clock;
        Switch localObservationEnabled;
        Switch qualitySamplingEnabled;
        Switch v2CaptureEnabled;
        Switch legacyAutomaticActivationEnabled;
        std::function<void(const VoiceDictionaryCorrectionCandidate&, VoiceLearningCommitSignal)> onCandidateCommitted;
        std::function<void(const VoiceQualityEditObservation&)> onQualityObservationCompleted;
        std::function<void()> onLearningStarted;
        std::function<void(const std::optional<VoiceDictionaryLearningResult>&)> onLearningFinished;
        std::filesystem::path logFileURL;
        // Where the log's lines are written, one at a time and never on the caller's thread; a queue of the
        // monitor's own when none is given.
        std::shared_ptr<SerialQueue> logQueue;
    };

    // <logs folder>/DictionaryLearning.jsonl.
    static std::filesystem::path defaultLogFileURL(const Environment& environment = processEnvironment());

    explicit VoiceDictionaryAutoLearningMonitor(Dependencies dependencies);
    ~VoiceDictionaryAutoLearningMonitor();
    VoiceDictionaryAutoLearningMonitor(const VoiceDictionaryAutoLearningMonitor&) = delete;
    VoiceDictionaryAutoLearningMonitor& operator=(const VoiceDictionaryAutoLearningMonitor&) = delete;

    // Cancels the running observation and starts a new one (or writes the consent-skip line); returns at once.
    void observePossibleEdit(const std::string& insertedText, const std::string& originalASRText,
                             const std::string& rewrittenText, const VoiceRewriteContext& context,
                             const std::optional<RunningApplication>& targetApplication);
    // Cancels and forgets the running observation; writes nothing. Safe when none runs.
    void cancelObservation();
    bool isObserving() const { return observationTask_ && !observationTask_->isFinished(); }

    // What the latest observation watches; kept after it ends by itself, forgotten on cancel.
    struct Observation {
        std::string insertedText;
        std::string originalASRText;
        std::string rewrittenText;
        VoiceRewriteContext context;
        std::optional<RunningApplication> targetApplication;
        std::size_t insertedCharacters = 0;
    };
    std::optional<Observation> observation() const {
        return current_ ? std::optional<Observation>(*current_) : std::nullopt;
    }

private:
    Task<void> observe(std::shared_ptr<Observation> observation, std::weak_ptr<int> alive);
    void log(const std::string& event, std::size_t insertedCharacters, std::optional<std::size_t> baselineCharacters,
             std::optional<std::size_t> currentCharacters, const std::optional<std::string>& message,
             const std::optional<RunningApplication>& application);
    double now() const;

    Dependencies dependencies_;
    std::optional<TaskHandle> observationTask_;
    std::shared_ptr<const Observation> current_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace kestrova
