// Where the session meets learning and quality knowledge: the one knowledge store (opened on first use), its launch
// preparation and curated seed, each dictation's effective dictionary, quality-session milestones, workflow
// learning, the learning monitor's callbacks with the judge and the learned-term notice, and the quality samples.
// Store work runs inside main-thread tasks; failures become one "[Kestrova Quality]" line and never reach the user.
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/AppWorkflowClassification.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace {

constexpr const char* kCuratedSeedKey = "Kestrova.QualityKnowledge.CuratedSeed";
constexpr const char* kCuratedSeedVersion = "agent-collaboration-technical-hotwords-v3";
const std::vector<std::string>& curatedPhrases() {
    static const std::vector<std::string> phrases = {"AnyCancellable", "Tailscale", "install",
                                                     "main", "react-router-dom", "latest"};
    return phrases;
}

} // namespace

std::shared_ptr<VoiceQualityKnowledgeStore> AppDelegate::voiceQualityKnowledgeStore() {
    if (!voiceQualityKnowledgeStore_) {
        try {
            voiceQualityKnowledgeStore_ = std::make_shared<VoiceQualityKnowledgeStore>(
                VoiceQualityKnowledgeStore::defaultDatabaseURL(platform_.environment), platform_.environment);
        } catch (const std::exception& error) {
            voiceQualityKnowledgeStore_ = std::shared_ptr<VoiceQualityKnowledgeStore>();
            reportQualityInfrastructureError("knowledge_store_init", error);
        }
    }
    return *voiceQualityKnowledgeStore_;
}

void AppDelegate::seedCuratedTechnicalHotwordsIfNeeded(VoiceQualityKnowledgeStore& store) {
    if (platform_.defaults->stringForKey(kCuratedSeedKey) == std::optional<std::string>(kCuratedSeedVersion)) return;
    for (const std::string& phrase : curatedPhrases()) {
        store.upsertManualTerm(phrase, {VoiceQualityScope(VoiceQualityScopeKind::workflow, "agent-collaboration", 11)},
                               VoiceLexiconPriority::critical, platform_.clock.now());
    }
    platform_.defaults->set(kCuratedSeedKey, kCuratedSeedVersion);
    logContinuousRewriteSimpleEvent("curated_technical_hotwords_seeded", kCuratedSeedVersion, std::nullopt);
}

void AppDelegate::prepareVoiceQualityKnowledgeStoreIfEnabled() {
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::knowledgeStoreV2, *platform_.defaults,
                                             platform_.environment)) {
        return;
    }
    // The store opens in the task, on a later turn of the main queue: opening (and on a first launch creating) the
    // database is no part of getting the menu ready. A dictation that starts first opens it itself.
    auto prepare = [](AppDelegate* self, std::weak_ptr<int> alive) -> Task<void> {
        if (alive.expired()) co_return;
        std::shared_ptr<VoiceQualityKnowledgeStore> store = self->voiceQualityKnowledgeStore();
        if (!store) co_return;
        const Environment& environment = self->platform_.environment;
        try {
            store->migrateLegacyDictionaryIfNeeded(VoicePersonalDictionaryStore::defaultFileURL(environment),
                                                   VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(environment));
            self->seedCuratedTechnicalHotwordsIfNeeded(*store);
            if (VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::learningAutoActivationV2,
                                                    *self->platform_.defaults, environment)) {
                const auto activated = store->activateEligiblePendingLearningTerms(self->platform_.clock.now());
                if (!activated.empty()) {
                    self->logContinuousRewriteSimpleEvent("eligible_learning_terms_activated",
                                                          "count=" + std::to_string(activated.size()), std::nullopt);
                    self->showAutomaticallyLearnedTerm(activated.back());
                    if (self->settingsWindowController) self->settingsWindowController->refreshState();
                }
            }
        } catch (const std::exception& error) {
            self->reportQualityInfrastructureError("legacy_dictionary_migration", error);
        }
    };
    spawnTask(platform_.context, prepare(this, lifetime_));
}

Task<VoicePersonalDictionary> AppDelegate::effectiveDictionaryForVoiceSession(VoiceRewriteContext context) {
    std::optional<VoicePersonalDictionary> resolved;
    if (VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::knowledgeStoreV2, *platform_.defaults,
                                            platform_.environment)) {
        if (std::shared_ptr<VoiceQualityKnowledgeStore> store = voiceQualityKnowledgeStore()) {
            try {
                store->migrateLegacyDictionaryIfNeeded(
                    VoicePersonalDictionaryStore::defaultFileURL(platform_.environment),
                    VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(platform_.environment));
                seedCuratedTechnicalHotwordsIfNeeded(*store);
                resolved = store->resolveEffectiveDictionary(context, true);
            } catch (const std::exception& error) {
                reportQualityInfrastructureError("effective_dictionary_resolve", error);
            }
        }
    }
    if (resolved) co_return std::move(*resolved);
    // The user's manual terms with the default terms, without automatic terms and corrections.
    co_return VoicePersonalDictionaryStore::loadEffectiveDictionary(
        VoicePersonalDictionaryStore::defaultFileURL(platform_.environment), false, platform_.environment);
}

void AppDelegate::recordQualitySessionMilestone(const std::string& milestone,
                                                const std::map<std::string, std::string>& metadata, bool completed) {
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::qualitySessionV2, *platform_.defaults,
                                             platform_.environment)) {
        return;
    }
    if (!state_.qualitySessionIDForCurrentSession || !state_.qualitySessionStartedAtForCurrentSession) return;
    std::shared_ptr<VoiceQualityKnowledgeStore> store = voiceQualityKnowledgeStore();
    if (!store) return;

    std::optional<std::string> applicationBundle;
    std::optional<std::string> browserDomain;
    std::optional<std::string> workflowID;
    if (const std::optional<VoiceRewriteContext>& context = state_.rewriteContextForCurrentSession) {
        applicationBundle = context->sourceApplicationBundleIdentifier();
        browserDomain = context->browserDomain();
        workflowID = VoiceAppWorkflowPolicy::resolvedWorkflow(*context).identifier;
    }
    auto record = [](std::shared_ptr<VoiceQualityKnowledgeStore> store, const Clock* clock,
                     std::shared_ptr<ConsoleSink> console, std::string sessionID, std::optional<std::string> bundle,
                     std::optional<std::string> domain, std::optional<std::string> workflow, std::string status,
                     std::map<std::string, std::string> metadata, WallTime startedAt, bool completed) -> Task<void> {
        const WallTime now = clock->now();
        try {
            store->recordQualitySession(sessionID, bundle, domain, workflow, status, metadata, startedAt,
                                        completed ? std::optional<WallTime>(now) : std::nullopt, now);
        } catch (const std::exception& error) {
            writeQualityInfrastructureError(*console, "quality_session_" + status, error);
        }
        co_return;
    };
    spawnTask(platform_.context,
              record(std::move(store), &platform_.clock, platform_.console, *state_.qualitySessionIDForCurrentSession,
                     applicationBundle, browserDomain, workflowID, milestone, metadata,
                     *state_.qualitySessionStartedAtForCurrentSession, completed));
}

void AppDelegate::scheduleWorkflowLearningIfNeeded(const VoiceRewriteContext& context) {
    const VoiceAppWorkflowResolution resolution = appWorkflowAssignmentStore().resolve(
        context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
        context.focusedElementDescription(), context.focusedTextPreview());
    if (resolution.source != VoiceAppWorkflowResolutionSource::rule || resolution.workflow.identifier != "general") {
        return;
    }
    const std::optional<std::string> bundle =
        VoiceAppWorkflowAssignmentStore::normalizedKey(context.sourceApplicationBundleIdentifier());
    if (!bundle) return;
    // One classification per application in flight.
    if (!state_.pendingWorkflowLearningBundles.insert(*bundle).second) return;

    auto classify = [](AppDelegate* self, std::weak_ptr<int> alive, std::string bundle,
                       VoiceRewriteContext context) -> Task<void> {
        if (alive.expired()) co_return;
        const std::shared_ptr<DeepSeekFinalRewriteService> service = self->finalRewriteService_;
        std::optional<AppWorkflowClassification> answer;
        try {
            Task<AppWorkflowClassification> request = service->classifyApplicationWorkflow(context);
            answer = co_await std::move(request);
        } catch (...) {
            // A failed classification leaves no assignment; the application may be classified again later.
        }
        if (alive.expired()) co_return;
        if (answer && answer->workflowIdentifier != "general" && answer->confidence >= 0.72) {
            self->appWorkflowAssignmentStore().saveLearnedAssignment(bundle, context.sourceApplicationName(),
                                                                     answer->workflowIdentifier, answer->confidence,
                                                                     answer->reason);
            if (self->settingsWindowController) self->settingsWindowController->refreshState();
        }
        self->state_.pendingWorkflowLearningBundles.erase(bundle);
    };
    spawnTask(platform_.context, classify(this, lifetime_, *bundle, context));
}

// ---- The learning monitor and its callbacks.

VoiceDictionaryAutoLearningMonitor& AppDelegate::dictionaryLearningMonitor() {
    if (!dictionaryLearningMonitor_) {
        std::weak_ptr<int> alive = lifetime_;
        std::shared_ptr<UserDefaults> defaults = platform_.defaults;
        const Environment environment = platform_.environment;
        const auto privacy = [defaults, environment](VoiceQualityPrivacySetting setting) {
            return VoiceQualityPrivacySettings::isEnabled(setting, *defaults, environment);
        };
        const auto feature = [defaults, environment](VoiceQualityFeature flag) {
            return VoiceQualityFeatureFlags::isEnabled(flag, *defaults, environment);
        };
        dictionaryLearningMonitor_ = std::make_unique<VoiceDictionaryAutoLearningMonitor>(
            VoiceDictionaryAutoLearningMonitor::Dependencies{
                [this](const std::optional<RunningApplication>& application) {
                    return textInserter_->focusedTextPreview(application);
                },
                std::make_shared<VoiceDictionaryLearningService>(
                    platform_.session, VoiceDictionaryLearningService::defaultConfigurationLoader(environment),
                    VoicePersonalDictionaryStore::defaultFileURL(environment)),
                platform_.context, platform_.mainQueue, platform_.sleeper, platform_.clock,
                [privacy] {
                    return privacy(VoiceQualityPrivacySetting::localLearningObservation) ||
                           privacy(VoiceQualityPrivacySetting::localQualitySampling);
                },
                [privacy] { return privacy(VoiceQualityPrivacySetting::localQualitySampling); },
                [feature] { return feature(VoiceQualityFeature::learningCaptureV2); },
                [feature, privacy] {
                    // The direct-save path sends the edit to the judge: only with the remote-learning consent.
                    return feature(VoiceQualityFeature::legacyDictionaryAutoActivation) &&
                           privacy(VoiceQualityPrivacySetting::remoteLearningJudge);
                },
                [this, alive](const VoiceDictionaryCorrectionCandidate& candidate, VoiceLearningCommitSignal signal) {
                    if (!alive.expired()) recordQualityLearningCandidate(candidate, signal);
                },
                [this, alive](const VoiceQualityEditObservation& observation) {
                    if (!alive.expired()) recordQualityEditObservation(observation);
                },
                [this, alive] {
                    if (!alive.expired()) showDictionaryLearningStarted();
                },
                [this, alive](const std::optional<VoiceDictionaryLearningResult>& result) {
                    if (!alive.expired()) showDictionaryLearningFinished(result);
                },
                VoiceDictionaryAutoLearningMonitor::defaultLogFileURL(environment)});
    }
    return *dictionaryLearningMonitor_;
}

void AppDelegate::recordQualityLearningCandidate(const VoiceDictionaryCorrectionCandidate& candidate,
                                                 VoiceLearningCommitSignal commitSignal) {
    const UserDefaults& defaults = *platform_.defaults;
    const Environment& environment = platform_.environment;
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::learningCaptureV2, defaults, environment)) return;
    if (!VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localLearningObservation, defaults,
                                                environment)) {
        return;
    }
    if (!candidate.sessionID) return;
    std::shared_ptr<VoiceQualityKnowledgeStore> store = voiceQualityKnowledgeStore();
    if (!store) return;
    const bool remoteReview =
        VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::remoteLearningJudgeV2, defaults, environment) &&
        VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::remoteLearningJudge, defaults, environment);
    const bool autoActivation =
        VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::learningAutoActivationV2, defaults, environment);

    auto learn = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceDictionaryLearningService> judge,
                    std::shared_ptr<VoiceQualityKnowledgeStore> store, std::shared_ptr<ConsoleSink> console,
                    const Clock* clock, VoiceDictionaryCorrectionCandidate candidate, VoiceLearningCommitSignal signal,
                    bool remoteReview, bool autoActivation) -> Task<void> {
        VoiceLearningReview review;
        if (remoteReview) {
            // The task and its arguments are named first: g++ 12 frees temporaries inside a co_await twice.
            std::function<VoiceLearningReview()> ask = [judge, candidate] { return judge->review(candidate); };
            std::shared_ptr<SerialQueue> queue = judge->queue();
            Task<VoiceLearningReview> asking = performOn<VoiceLearningReview>(std::move(queue), std::move(ask));
            review = co_await std::move(asking);
        }
        const std::string sessionID = *candidate.sessionID;
        std::optional<VoiceLearningEvidenceOutcome> outcome;
        try {
            outcome = store->recordLearningEvidence(candidate, sessionID, signal, review, autoActivation, clock->now());
        } catch (const std::exception& error) {
            writeQualityInfrastructureError(*console, "learning_candidate_record", error);
            co_return;
        }
        if (alive.expired()) co_return;
        self->recordQualitySessionMilestone(
            "learning_candidate_recorded",
            {{"candidate_state", std::string(rawValue(outcome->state))},
             {"evidence_count", std::to_string(outcome->evidenceCount)},
             {"independent_sessions", std::to_string(outcome->independentSessionCount)},
             {"conflict_count", std::to_string(outcome->conflictCount)},
             {"remote_review", std::string(rawValue(review.state))}},
            false);
        if (outcome->didActivateTerm) {
            self->showAutomaticallyLearnedTerm(candidate.correctedText);
            if (self->settingsWindowController) self->settingsWindowController->refreshState();
        }
        if (remoteReview && !alive.expired() &&
            VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling,
                                                   *self->platform_.defaults, self->platform_.environment)) {
            const VoiceQualityKnowledgeState outcomeState = outcome->state;
            Task<void> decision =
                self->recordRemoteLearningDecisionInQualitySample(sessionID, candidate, review, outcomeState);
            co_await std::move(decision);
        }
    };
    spawnTask(platform_.context, learn(this, lifetime_, qualityLearningReviewService_, std::move(store),
                                       platform_.console, &platform_.clock, candidate, commitSignal, remoteReview,
                                       autoActivation));
}

void AppDelegate::showDictionaryLearningFinished(const std::optional<VoiceDictionaryLearningResult>& result) {
    if (!result) return;
    const auto key = result->wasInserted ? VoiceInterfaceStringKey::statusDictionaryInserted
                                         : VoiceInterfaceStringKey::statusDictionaryUpdated;
    captionPanel().showStatus(VoiceInterfaceStrings::text(key, interfaceLanguage(), result->term), false, 2.2,
                              std::nullopt);
}

void AppDelegate::showAutomaticallyLearnedTerm(const std::string& term) {
    std::weak_ptr<int> alive = lifetime_;
    captionPanel().showActionStatus(
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusDictionaryInserted, interfaceLanguage(), term),
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusUndo, interfaceLanguage()), 8.0,
        [this, alive, term] {
            if (!alive.expired()) undoAutomaticallyLearnedTerm(term);
        });
}

void AppDelegate::undoAutomaticallyLearnedTerm(const std::string& term) {
    std::shared_ptr<VoiceQualityKnowledgeStore> store = voiceQualityKnowledgeStore();
    if (!store) return;
    auto undo = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceQualityKnowledgeStore> store,
                   std::shared_ptr<ConsoleSink> console, const Clock* clock, std::string term) -> Task<void> {
        try {
            store->archiveTerm(term, clock->now());
        } catch (const std::exception& error) {
            writeQualityInfrastructureError(*console, "learning_term_undo", error);
            co_return;
        }
        if (alive.expired()) co_return;
        if (self->settingsWindowController) self->settingsWindowController->refreshState();
        self->captionPanel().showStatus(VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusDictionaryUndoSucceeded,
                                                                    self->interfaceLanguage(), term),
                                        false, 1.8, std::nullopt);
    };
    spawnTask(platform_.context, undo(this, lifetime_, std::move(store), platform_.console, &platform_.clock, term));
}

// ---- Quality samples.

void AppDelegate::prepareLocalQualitySampleStore() {
    auto compact = [](AppDelegate* self, std::weak_ptr<int> alive,
                      std::shared_ptr<VoiceQualitySampleStore> samples) -> Task<void> {
        try {
            samples->compact(self->platform_.clock.now());
        } catch (const std::exception& error) {
            if (!alive.expired()) self->reportQualityInfrastructureError("quality_sample_compact", error);
        }
        co_return;
    };
    spawnTask(platform_.context, compact(this, lifetime_, qualitySampleStore_));
}

void AppDelegate::refreshQualitySampleSummary() {
    if (settingsWindowController) settingsWindowController->refreshQualitySampleSummary();
}

void AppDelegate::recordQualityEditObservation(const VoiceQualityEditObservation& observation) {
    if (!VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling, *platform_.defaults,
                                                platform_.environment)) {
        return;
    }
    if (!observation.sessionID) return;
    std::optional<VoiceQualitySampleLearningCandidate> candidate;
    if (observation.candidate) {
        candidate = VoiceQualitySampleLearningCandidate{
            true, std::nullopt, false, observation.candidate->incorrectText, observation.candidate->correctedText,
            observation.commitSignal ? std::string(rawValue(*observation.commitSignal)) : std::string("observed"),
            std::string("localHeuristic"), std::nullopt, std::nullopt};
    }
    auto complete = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceQualitySampleStore> samples,
                       VoiceQualityEditObservation observation,
                       std::optional<VoiceQualitySampleLearningCandidate> candidate) -> Task<void> {
        try {
            if (samples->completeEditObservation(*observation.sessionID, observation.finalInsertedText,
                                                 observation.status, candidate, self->platform_.clock.now()) &&
                !alive.expired()) {
                self->refreshQualitySampleSummary();
            }
        } catch (const std::exception& error) {
            if (!alive.expired()) self->reportQualityInfrastructureError("quality_sample_edit_observation", error);
        }
        co_return;
    };
    spawnTask(platform_.context, complete(this, lifetime_, qualitySampleStore_, observation, std::move(candidate)));
}

Task<void> AppDelegate::recordRemoteLearningDecisionInQualitySample(std::string sessionID,
                                                                    VoiceDictionaryCorrectionCandidate candidate,
                                                                    VoiceLearningReview review,
                                                                    VoiceQualityKnowledgeState outcomeState) {
    for (int attempt = 0;; ++attempt) {
        try {
            if (qualitySampleStore_->updateLearningCandidateDecision(sessionID, candidate.incorrectText,
                                                                     candidate.correctedText, review, outcomeState,
                                                                     platform_.clock.now())) {
                refreshQualitySampleSummary();
                co_return;
            }
        } catch (const std::exception& error) {
            reportQualityInfrastructureError("quality_sample_remote_review", error);
            co_return;
        }
        if (attempt == 4) {
            reportQualityInfrastructureError("quality_sample_remote_review_missing_candidate",
                                             VoiceQualitySampleStoreError(VoiceQualitySampleStoreError::Kind::invalidSampleID));
            co_return;
        }
        try {
            co_await platform_.sleeper.sleep(0.15);
        } catch (const std::exception&) {
            // A cancelled wait goes straight on to the next attempt.
        }
    }
}

} // namespace kestrova
