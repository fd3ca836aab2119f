// What the session does with the recogniser's replies: readiness, partial transcripts, completion with the optional
// local second pass, delivery of the final text, and the general failure path; plus the session's diagnostics.
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Recognition/VoiceASRReconciliationPolicy.h"
#include "KestrovaCore/Recognition/VoiceASRTechnicalNormalizer.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Recognition/Internal/HostResolutionState.h"
#include "KestrovaPlatform/Base/OrphanedThreads.h"
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"

namespace kestrova {

using Service = TencentCloudRealtimeTranscriptionService;

namespace {

// Rounds towards zero, so 1999.9 ms gives 1999; the result is negative when the first time lies
// before the second.
std::int64_t milliseconds(WallTime later, WallTime earlier) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
}

// The error's type name without namespaces, e.g. "LocalWhisperTranscriptionError".
std::string typeName(const std::exception& error) {
    // Through the reference, typeid gives the type actually thrown and not std::exception, because
    // that class is polymorphic.
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // Falls back to the mangled name when demangling fails. The text is copied into the string
    // before the buffer is freed.
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // Cuts after the last "::", which also drops an enclosing class:
    // kestrova::SenseVoiceCommandTranscriber::Error becomes "Error".
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

// The start of a transcript for a diagnostic preview: the log keeps 180 characters and marks a longer text, so
// one character more than that is all it needs, and a long transcript is not copied or scanned whole per reply.
std::string previewOf(const std::string& transcript) { return text::graphemePrefix(transcript, 181); }

} // namespace

// A date that was never set gives no value, so the diagnostic field stays unset instead of showing
// a false latency.
std::optional<std::int64_t> Service::millisecondsSince(const std::optional<WallTime>& date) const {
    if (!date) return std::nullopt;
    return milliseconds(clock_.now(), *date);
}

// Checks the connection and takes over its two waiting tasks under one lock, then cancels and logs
// after releasing it. A call for an outdated connection, or one that markReady() turns down,
// changes no task and logs nothing.
void Service::markConnectionReady(const Socket& task, Generation generation) {
    std::shared_ptr<recognition::RecognizerTimerQueue::Item> watchdog;
    std::shared_ptr<recognition::HostResolutionState> resolution;
    std::optional<std::string> sessionID;
    std::optional<WallTime> startedAt;
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
        if (!connectionLifecycle_.markReady(generation)) return;
        // Moved into locals while the generation is known to be current, so the cancelling below
        // can only reach this connection's tasks, even if another connection has begun by then.
        watchdog = std::move(connectionWatchdogTask_);
        resolution = std::move(connectionResolutionTask_);
        connectionWatchdogTask_.reset();
        connectionResolutionTask_.reset();
        sessionID = currentSessionID_;
        startedAt = startedAt_;
    }
    if (watchdog) watchdog->cancel();
    if (resolution) resolution->cancel();
    if (sessionID) {
        TencentCloudASRDiagnosticEvent fields;
        fields.latencyMs = millisecondsSince(startedAt);
        logASR(*sessionID, "connection_ready", std::move(fields));
    }
}

// Works in stages: filter the reply, divert errors, apply the result, log it, send the partial
// transcript, and complete on the stream's last reply. The lock is released between stages, so
// another thread may end the session in the gaps; the connection is therefore checked again each
// time the lock is taken.
void Service::handle(const WebSocketMessage& message, const Socket& task, Generation generation) {
    const TencentCloudRealtimeASRMessage reply = TencentCloudRealtimeASRMessage::decode(message.data);
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
        // A reply tagged for another audio stream is not this session's, whatever it says.
        if (reply.voiceID && *reply.voiceID != currentVoiceID_) return;
    }
    // An error reply goes to the transport failure path before the transcript buffer is touched,
    // so any result it carries is not applied.
    if (reply.code != 0) {
        failTransport(VoiceRealtimeTransportFailure::serviceUnavailable,
                      "腾讯云 ASR 错误 " + std::to_string(reply.code) + "：" + reply.message, task, generation,
                      ServerError{reply.code, reply.message});
        return;
    }
    std::optional<std::string> text;
    std::size_t characters = 0;
    bool stable = false;
    std::optional<std::string> sessionID;
    std::optional<WallTime> startedAt;
    std::int64_t revision = 0;
    {
        std::lock_guard guard(lock_);
        // A reply of an abandoned connection never touches a later session.
        if (!isCurrentConnection(task.get(), generation)) return;
        const bool changed = transcriptBuffer_.apply(reply);
        if (reply.result) {
            // The revision counts changes and not replies: if the buffer reports no change, the
            // number stays, though the reply is still logged. The completion later passes this
            // count to the risk assessment.
            if (changed) ++transcriptRevision_;
            // Set only for a reply with a result; otherwise the text has no value and the partial
            // transcript step below is skipped.
            text = transcriptBuffer_.bestAvailableText();
            characters = transcriptBuffer_.bestAvailableCharacterCount();
            stable = reply.result->sliceType == TencentCloudRealtimeASRResult::SliceType::ended;
        }
        sessionID = currentSessionID_;
        startedAt = startedAt_;
        revision = transcriptRevision_;
    }
    // The transcript fields describe this reply's own slice, while the best available fields
    // describe the text of the whole buffer after the slice was applied.
    if (reply.result && sessionID) {
        TencentCloudASRDiagnosticEvent fields;
        fields.transcriptRevision = revision;
        fields.latencyMs = millisecondsSince(startedAt);
        fields.sliceType = static_cast<std::int64_t>(reply.result->sliceType);
        fields.resultIndex = reply.result->index;
        fields.resultStartTimeMs = reply.result->startTime;
        fields.resultEndTimeMs = reply.result->endTime;
        fields.transcriptCharacters = static_cast<std::int64_t>(text::graphemeCount(reply.result->voiceText));
        fields.transcriptPreview = reply.result->voiceText;
        if (text && !text->empty()) {
            fields.bestAvailableCharacters = static_cast<std::int64_t>(characters);
            fields.bestAvailablePreview = previewOf(*text);
        }
        fields.isStreamFinal = reply.isStreamFinal();
        logASR(*sessionID, "result", std::move(fields));
    }
    if (text && !text->empty()) {
        bool first = false;
        EventHandler handler;
        {
            std::lock_guard guard(lock_);
            if (!isCurrentConnection(task.get(), generation)) return;
            // Read and set under the same lock, so two replies cannot both count as the first
            // while the flag stands.
            first = !hasReceivedTranscript_;
            hasReceivedTranscript_ = true;
            // Read again because the lock was released in between; the values belong to the check
            // just made.
            sessionID = currentSessionID_;
            startedAt = startedAt_;
            handler = handlerCopy();
        }
        if (first && sessionID && startedAt) {
            TencentCloudASRDiagnosticEvent fields;
            fields.transcriptRevision = revision;
            fields.latencyMs = millisecondsSince(startedAt);
            fields.partialCharacters = static_cast<std::int64_t>(characters);
            fields.partialPreview = previewOf(*text);
            logASR(*sessionID, "first_partial", std::move(fields));
        }
        // Called without the lock, so the handler may call back into methods that take it. The
        // text is moved away here, as nothing below uses it.
        if (handler) handler(VoiceRealtimeEvent::partialTranscript(std::move(*text), stable));
    }
    // Comes after the partial event, so a listener gets the last partial transcript before the
    // final text. A last reply without a result still completes the session.
    if (reply.isStreamFinal()) complete(task, generation);
}

// Ends the session in a fixed order: stop the capture, copy what is needed into a snapshot, log
// the audio quality, assess the risk, clean up, then deliver directly or through a second pass.
// After the cleanup the result is built from the snapshot and not from the session's fields, which
// may by then belong to a new session.
void Service::complete(const Socket& task, Generation generation) {
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
    }
    // Called without the lock, so the connection has to be checked again before the snapshot is
    // taken.
    stopCapture();
    CompletionSnapshot snapshot;
    {
        std::lock_guard guard(lock_);
        if (!isCurrentConnection(task.get(), generation)) return;
        snapshot.primaryText = text::trimmed(transcriptBuffer_.bestAvailableText());
        snapshot.handler = handlerCopy();
        snapshot.sessionID = currentSessionID_;
        snapshot.startedAt = startedAt_;
        snapshot.finishRequestedAt = finishRequestedAt_;
        snapshot.secondPassEnabled = riskSecondPassEnabled_;
        snapshot.secondPassPCM = riskSecondPassPCM_;
        snapshot.sampleRate = riskSecondPassSampleRate_;
        snapshot.channelCount = riskSecondPassChannelCount_;
        if (activeStartRequest_) snapshot.rewriteContext = activeStartRequest_->rewriteContext;
        snapshot.activeHotwords = activeHotwordsForReconciliation_;
        snapshot.transcriptRevision = transcriptRevision_;
        // For example, 16000 Hz with 2 channels gives 32000 samples per second, so 64000 observed
        // samples last 2.0 seconds. With a rate or channel count of zero the divisor becomes 1,
        // which avoids a division by zero.
        std::int64_t samplesPerSecond = riskSecondPassSampleRate_ * riskSecondPassChannelCount_;
        if (samplesPerSecond < 2) samplesPerSecond = 1;
        snapshot.audioDurationSeconds =
            static_cast<double>(audioObservedSampleCount_) / static_cast<double>(samplesPerSecond);
        // Without frames or samples there is nothing to divide by, so the mean and the clipping
        // ratio keep their initial values from the snapshot.
        if (audioObservedFrameCount_ > 0)
            snapshot.audioMeanRMS = audioRMSSum_ / static_cast<double>(audioObservedFrameCount_);
        if (audioObservedSampleCount_ > 0)
            snapshot.audioClippingRatio =
                static_cast<double>(audioClippedSampleCount_) / static_cast<double>(audioObservedSampleCount_);
    }
    // Comes before cleanup(), because it reads the session's live counters and not the snapshot.
    if (snapshot.sessionID) logAudioQualityIfNeeded(*snapshot.sessionID);
    const VoiceASRRiskAssessment risk =
        VoiceASRRiskPolicy::assess(snapshot.primaryText, snapshot.audioDurationSeconds, snapshot.audioMeanRMS,
                                   snapshot.audioClippingRatio, snapshot.transcriptRevision);

    // All three conditions must hold; without recorded audio even a risky text is delivered as it
    // is.
    if (snapshot.secondPassEnabled && risk.shouldRunSecondPass() && !snapshot.secondPassPCM.empty()) {
        // A service that is absent or unavailable does not lose the text: the event is logged as
        // unavailable and the primary text is delivered below.
        const bool available = riskSecondPassService_ && riskSecondPassService_->isAvailable();
        cleanup(true, false);
        if (snapshot.sessionID) {
            TencentCloudASRDiagnosticEvent fields;
            fields.secondPassRiskScore = risk.score;
            fields.secondPassRiskReasons = risk.reasons;
            fields.secondPassAvailable = available;
            logASR(*snapshot.sessionID, available ? "second_pass_requested" : "second_pass_unavailable",
                   std::move(fields));
        }
        if (available) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The transcription blocks, so it gets a thread of its own instead of holding up the
            // caller. The captured pointer keeps this object alive until the work is over. The
            // snapshot is moved into the thread and must not be used after this in the same
            // branch.
            std::thread thread([self = shared_from_this(), snapshot = std::move(snapshot), risk, done]() mutable {
                self->completeWithSecondPass(std::move(snapshot), risk);
                done->store(true);
            });
            std::lock_guard guard(secondPassLock_);
            // Joins the threads whose flag is set, which takes hardly any time as their work is
            // done, and so keeps the list from growing with each session. Threads still at work
            // stay in the list for waitForSecondPasses().
            std::erase_if(secondPassThreads_, [](auto& entry) {
                if (!entry.second->load()) return false;
                entry.first.join();
                return true;
            });
            secondPassThreads_.emplace_back(std::move(thread), std::move(done));
        } else {
            deliver(snapshot.primaryText, snapshot);
        }
        return;
    }
    cleanup(true, false);
    deliver(snapshot.primaryText, snapshot);
}

// Runs on the thread started by complete(), with no lock held. It delivers exactly one text: the
// reconciled one, or the primary one if the pass throws a standard exception.
void Service::completeWithSecondPass(CompletionSnapshot snapshot, VoiceASRRiskAssessment risk) {
    const WallTime secondPassStart = clock_.now();
    TencentCloudASRDiagnosticEvent fields;
    fields.secondPassRiskScore = risk.score;
    fields.secondPassRiskReasons = risk.reasons;
    fields.secondPassAvailable = true;
    std::string text;
    try {
        // Blocks this thread until the service returns or throws; the latency measured below
        // includes both this wait and the reconciliation.
        const std::string secondary = riskSecondPassService_->transcribe(snapshot.secondPassPCM, snapshot.sampleRate,
                                                                          snapshot.channelCount);
        const auto decision =
            VoiceASRReconciliationPolicy::reconcile(snapshot.primaryText, secondary, snapshot.activeHotwords, true);
        fields.secondPassLatencyMs = milliseconds(clock_.now(), secondPassStart);
        fields.secondaryCharacters = static_cast<std::int64_t>(text::graphemeCount(secondary));
        fields.reconciliationSource = decision.source;
        fields.reconciliationReason = decision.reason;
        if (snapshot.sessionID) logASR(*snapshot.sessionID, "second_pass_completed", std::move(fields));
        text = decision.text;
    } catch (const std::exception& error) {
        fields.secondPassLatencyMs = milliseconds(clock_.now(), secondPassStart);
        // A failed pass is logged as a choice of the primary text, with the type of the exception
        // as its reason.
        fields.reconciliationSource = "primary";
        fields.reconciliationReason = typeName(error);
        if (snapshot.sessionID) logASR(*snapshot.sessionID, "second_pass_failed", std::move(fields));
        text = snapshot.primaryText;
    }
    deliver(text, snapshot);
}

// Both ways of completing meet here. The handler gets either the final transcript followed by the
// end of the session, or a single failure event when no text is left.
void Service::deliver(const std::string& text, const CompletionSnapshot& snapshot) {
    const std::string final =
        VoiceASRTechnicalNormalizer::normalize(text, snapshot.rewriteContext ? &*snapshot.rewriteContext : nullptr);
    TencentCloudASRDiagnosticEvent fields;
    fields.latencyMs = millisecondsSince(snapshot.startedAt);
    fields.finishToFinalMs = millisecondsSince(snapshot.finishRequestedAt);
    // The test comes after normalisation, so it judges the text the user would really get.
    if (!final.empty()) {
        if (snapshot.sessionID) {
            fields.finalCharacters = static_cast<std::int64_t>(text::graphemeCount(final));
            fields.finalPreview = final;
            logASR(*snapshot.sessionID, "final", std::move(fields));
        }
        if (snapshot.handler) {
            snapshot.handler(VoiceRealtimeEvent::finalTranscript(final));
            snapshot.handler(VoiceRealtimeEvent::sessionEnded());
        }
        return;
    }
    if (snapshot.sessionID) logASR(*snapshot.sessionID, "no_speech", std::move(fields));
    // No session end event follows this one; the failure itself is the last event.
    if (snapshot.handler) snapshot.handler(VoiceRealtimeEvent::failed(std::string(VoiceFinalTextPolicy::noRecognizedSpeechMessage)));
}

// Reports a failure to the session's handler once the capture is stopped and the session cleaned
// up. The capture is stopped even when the state check below then ends the call.
void Service::fail(const std::string& message) {
    stopCapture();
    EventHandler handler;
    std::optional<std::string> sessionID;
    std::optional<WallTime> startedAt;
    std::optional<WallTime> finishRequestedAt;
    {
        std::lock_guard guard(lock_);
        // With no session or no handler there is nobody to tell. The handler is called at the end
        // without a test of its own, which relies on this check.
        if (stateStorage_ == State::idle || !eventHandler_) return;
        handler = handlerCopy();
        sessionID = currentSessionID_;
        startedAt = startedAt_;
        finishRequestedAt = finishRequestedAt_;
    }
    if (sessionID) logAudioQualityIfNeeded(*sessionID);
    // Done before the handler hears of the failure, so a handler that starts a new session at once
    // does not have it undone by this cleanup.
    cleanup(true, false);
    if (sessionID) {
        TencentCloudASRDiagnosticEvent fields;
        fields.latencyMs = millisecondsSince(startedAt);
        fields.finishToFinalMs = millisecondsSince(finishRequestedAt);
        fields.errorMessage = message;
        logASR(*sessionID, "failed", std::move(fields));
    }
    handler(VoiceRealtimeEvent::failed(message));
}

// Takes the whole list under the lock but joins after releasing it, so other users of the list are
// not held up by a long transcription. A second call finds the list empty.
void Service::waitForSecondPasses() {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
    {
        std::lock_guard guard(secondPassLock_);
        threads.swap(secondPassThreads_);
    }
    for (auto& [thread, done] : threads) {
        // The last owner may let go on the second pass's own thread: it is joined later, not left running.
        if (thread.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself, and destroying a std::thread that is still joinable
            // would end the process, so its ownership is handed over.
            OrphanedThreads::adopt(std::move(thread), std::move(done));
        } else {
            thread.join();
        }
    }
}

// Diagnostics.

void Service::recordMetrics(const AudioCaptureService::FrameMetrics& metrics, Generation generation) {
    std::lock_guard guard(lock_);
    // Drops frames of an earlier connection that arrive late, which would otherwise distort the
    // figures of the current one.
    if (activeConnectionGeneration_ != generation) return;
    ++audioObservedFrameCount_;
    if (metrics.isSpeech) ++audioSpeechFrameCount_;
    // Counts each frame not judged to be silence, so this number can differ from the speech count
    // above.
    if (metrics.vadDecision != VoiceActivityDetector::FrameDecision::silence) ++audioForwardedFrameCount_;
    audioObservedSampleCount_ += metrics.sampleCount;
    audioClippedSampleCount_ += metrics.clippedSampleCount;
    // Adds one value per frame, so the mean gives each frame equal weight whatever its length: 0.1
    // and 0.3 give 0.2.
    audioRMSSum_ += metrics.rms;
    audioPeak_ = std::max(audioPeak_, metrics.peak);
}

void Service::logAudioQualityIfNeeded(const std::string& sessionID) {
    TencentCloudASRDiagnosticEvent fields;
    {
        std::lock_guard guard(lock_);
        // Both complete() and fail() come here; the flag is tested and set under the lock, so
        // whichever is first writes the entry and the other adds none.
        if (didLogAudioQuality_) return;
        didLogAudioQuality_ = true;
        fields.audioPipelineProfile = std::string(rawValue(audioPipelineProfile_));
        fields.audioObservedFrameCount = audioObservedFrameCount_;
        fields.audioSpeechFrameCount = audioSpeechFrameCount_;
        fields.audioForwardedFrameCount = audioForwardedFrameCount_;
        // With no frames the mean and the peak stay unset, which tells a session without audio
        // from one with silent audio.
        if (audioObservedFrameCount_ > 0) {
            fields.audioMeanRMS = audioRMSSum_ / static_cast<double>(audioObservedFrameCount_);
            fields.audioPeak = audioPeak_;
        }
        // For example, 50 clipped samples among 1000 give 0.05.
        if (audioObservedSampleCount_ > 0)
            fields.audioClippingRatio =
                static_cast<double>(audioClippedSampleCount_) / static_cast<double>(audioObservedSampleCount_);
    }
    logASR(sessionID, "audio_quality", std::move(fields));
}

// The session's diagnostics written in these methods pass through here, so the time, session and
// event name are set in one place. The time is that of logging, not of the reply.
void Service::logASR(const std::string& sessionID, const std::string& event, TencentCloudASRDiagnosticEvent fields) {
    fields.timestamp = TencentCloudASRDiagnosticEvent::timestampText(clock_.now());
    fields.sessionID = sessionID;
    fields.event = event;
    // Applied last, when the previews and other fields are already filled in. The setting is read
    // for each event, so a change takes effect from the next one, even within a session.
    fields.applyPlaintextRule(VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                                     userDefaults(), environment()));
    diagnosticsLogger_.log(std::move(fields));
}

} // namespace kestrova
