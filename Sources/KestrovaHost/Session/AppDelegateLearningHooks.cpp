// Where the session meets learning and quality knowledge: the one knowledge store (opened on first use), its launch
// preparation and curated seed, each dictation's effective dictionary, quality-session milestones, workflow
// learning, the learning monitor's callbacks with the judge and the learned-term notice, and the quality samples.
// Store work runs inside main-thread tasks; failures become one "[Kestrova Quality]" line and never reach the user.
#include <array>
#include <string_view>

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

// Key in the user defaults that holds the version string of the last curated seed that finished.
// It is written only after the terms are in the store, so its presence stands for completed work.
constexpr const char* kCuratedSeedKey = "Kestrova.QualityKnowledge.CuratedSeed";
// Compared as a whole string with the stored value, so any difference, including no stored value,
// runs the seed again. An edit to the phrase list reaches a machine that already stored this
// string only if the string changes too.
constexpr const char* kCuratedSeedVersion = "agent-collaboration-technical-hotwords-v3";
// Constant data, never destroyed: the seed reads it on the store's queue.
constexpr std::array<std::string_view, 6> kCuratedPhrases = {"AnyCancellable", "Tailscale", "install",
                                                             "main", "react-router-dom", "latest"};

} // namespace

// The result can be null, and callers test it before use. The opener is held by this coroutine's
// own frame, so waiting for the database needs no member of the delegate after the suspension. A
// caller that goes on to use the delegate still has to check its lifetime itself.
Task<std::shared_ptr<VoiceQualityKnowledgeStore>> AppDelegate::voiceQualityKnowledgeStore() {
    std::shared_ptr<VoiceQualityKnowledgeStoreOpener> opener = knowledgeStoreOpener_;
    Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening = opener->store();
    co_return co_await std::move(opening);
}

// Synchronous counterpart of the task above, for code that cannot await. It asks the opener only
// for a store that is already open.
std::shared_ptr<VoiceQualityKnowledgeStore> AppDelegate::openedVoiceQualityKnowledgeStore() const {
    return knowledgeStoreOpener_->openedStore();
}

// Works in a fixed order: compare the stored version, claim the in-flight flag, write the terms on
// the store's queue, write the version on the preferences' queue, then release the flag and log.
// Failures are rethrown, and both callers await this inside a try block that reports them.
Task<void> AppDelegate::seedCuratedTechnicalHotwordsIfNeeded(std::shared_ptr<VoiceQualityKnowledgeStore> store) {
    if (platform_.defaults->stringForKey(kCuratedSeedKey) == std::optional<std::string>(kCuratedSeedVersion)) {
        co_return;
    }
    // The launch and the first dictation may both get here: the seed already under way wrote its terms on the
    // store's queue before anything queued after it, so a second one adds nothing.
    if (curatedSeedInFlight_) co_return;
    // No suspension lies between the test above and this assignment, so two tasks on the main
    // thread cannot both pass. Putting a co_await between them would let a second seed start.
    curatedSeedInFlight_ = true;
    // Copied before the first suspension. The delegate can be destroyed while this coroutine
    // waits, so after each co_await the token is tested before a member is touched.
    const std::weak_ptr<int> alive = lifetime_;
    // Runs on the store's queue, so it owns what it needs: a shared reference to the store and one
    // time value. All six phrases therefore carry the same timestamp.
    std::function<bool()> upsert = [store, now = platform_.clock.now()] {
        for (const std::string_view phrase : kCuratedPhrases) {
            store->upsertManualTerm(phrase,
                                    {VoiceQualityScope(VoiceQualityScopeKind::workflow, "agent-collaboration", 11)},
                                    VoiceLexiconPriority::critical, now);
        }
        return true;
    };
    // The version is a write of the defaults file, which waits on the disk: on the preferences' queue too.
    std::function<bool()> markSeeded = [defaults = platform_.defaults] {
        // Must come after the terms. If an upsert throws, control leaves the try block before this
        // write, the version stays as it was, and a later call tries again.
        defaults->set(kCuratedSeedKey, kCuratedSeedVersion);
        return true;
    };
    std::shared_ptr<SerialQueue> queue = store->queue();
    try {
        Task<bool> upserting = performOn<bool>(std::move(queue), std::move(upsert));
        co_await std::move(upserting);
        // Without the delegate the version stays unset: the next launch repeats the seed, which is safe.
        if (alive.expired()) co_return;
        // The queue is a member of the delegate, which is why the lifetime test has to stand
        // before this line and not after it.
        Task<bool> marking = performOn<bool>(preferencesQueue_, std::move(markSeeded));
        co_await std::move(marking);
    } catch (...) {
        // Without this reset one failed attempt would block the seed for the rest of the run,
        // because later calls return at the flag test. With it, the next dictation can try again.
        if (!alive.expired()) curatedSeedInFlight_ = false;
        throw;
    }
    if (alive.expired()) co_return;
    curatedSeedInFlight_ = false;
    logContinuousRewriteSimpleEvent("curated_technical_hotwords_seeded", kCuratedSeedVersion, std::nullopt);
}

// Launch path: open the store, migrate the old dictionary, seed the curated terms, then activate
// pending terms if that feature is on. Each step is awaited before the next is queued, and the
// function itself returns as soon as the task is spawned.
void AppDelegate::prepareVoiceQualityKnowledgeStoreIfEnabled() {
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::knowledgeStoreV2, *platform_.defaults,
                                             platform_.environment)) {
        return;
    }
    // Opening (on a first launch creating) the database and every step after it run on the stores' own queues;
    // the task only sequences them. A dictation that starts first shares the opening.
    auto prepare = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<ConsoleSink> console) -> Task<void> {
        if (alive.expired()) co_return;
        Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening = self->voiceQualityKnowledgeStore();
        std::shared_ptr<VoiceQualityKnowledgeStore> store = co_await std::move(opening);
        // A null store ends the preparation without a message from here. Dictation then falls back
        // to the personal dictionary in effectiveDictionaryForVoiceSession.
        if (!store || alive.expired()) co_return;
        const Environment environment = self->platform_.environment;
        try {
            // The closure copies the store pointer and the environment because it runs on another
            // queue, where reading them through the delegate would race with its destruction.
            std::function<bool()> migrate = [store, environment] {
                store->migrateLegacyDictionaryIfNeeded(VoicePersonalDictionaryStore::defaultFileURL(environment),
                                                       VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(environment));
                return true;
            };
            // Kept as a copy and not moved into the first call, since the activation step further
            // down uses the same queue again.
            std::shared_ptr<SerialQueue> queue = store->queue();
            Task<bool> migrating = performOn<bool>(queue, std::move(migrate));
            co_await std::move(migrating);
            if (alive.expired()) co_return;
            Task<void> seeding = self->seedCuratedTechnicalHotwordsIfNeeded(store);
            co_await std::move(seeding);
            if (alive.expired()) co_return;
            // Read only now, after the waits, so a change of the flag made during migration or
            // seeding still counts.
            if (VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::learningAutoActivationV2,
                                                    *self->platform_.defaults, environment)) {
                std::function<std::vector<std::string>()> activate = [store, now = self->platform_.clock.now()] {
                    return store->activateEligiblePendingLearningTerms(now);
                };
                Task<std::vector<std::string>> activating =
                    performOn<std::vector<std::string>>(queue, std::move(activate));
                const std::vector<std::string> activated = co_await std::move(activating);
                if (alive.expired()) co_return;
                if (!activated.empty()) {
                    self->logContinuousRewriteSimpleEvent("eligible_learning_terms_activated",
                                                          "count=" + std::to_string(activated.size()), std::nullopt);
                    // One notice is shown however many terms were activated. With three terms the
                    // log says "count=3", the panel names the third, and its undo button archives
                    // that one alone.
                    self->showAutomaticallyLearnedTerm(activated.back());
                    if (self->settingsWindowController) self->settingsWindowController->refreshState();
                }
            }
        } catch (const std::exception& error) {
            // This one label covers a failure in any step of the try block, seeding and activation
            // included, so the label alone does not tell which step failed. The console came in as
            // an argument and can be written to even when the delegate is gone.
            writeQualityInfrastructureError(*console, "legacy_dictionary_migration", error);
        }
    };
    // The lambda has no captures on purpose: the closure object dies when this function returns,
    // while the coroutine may still be suspended. Its parameters are copied into the coroutine
    // frame and live as long as the task, so new inputs belong in the parameter list.
    spawnTask(platform_.context, prepare(this, lifetime_, platform_.console));
}

// Prefers the knowledge store and falls back to the personal dictionary. An empty dictionary from
// the early returns only means that the delegate has gone. A store failure is reported and then
// takes the fallback, so dictation continues with the user's own terms.
Task<VoicePersonalDictionary> AppDelegate::effectiveDictionaryForVoiceSession(VoiceRewriteContext context) {
    const std::weak_ptr<int> alive = lifetime_;
    const Environment environment = platform_.environment;
    // Stays empty when the feature is off, when no store could be opened, or when a step below
    // throws. All three cases lead to the fallback at the end, while a dictionary that was
    // resolved but has no entries still counts as an answer.
    std::optional<VoicePersonalDictionary> resolved;
    if (VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::knowledgeStoreV2, *platform_.defaults,
                                            environment)) {
        Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening = voiceQualityKnowledgeStore();
        std::shared_ptr<VoiceQualityKnowledgeStore> store = co_await std::move(opening);
        // The caller finds the delegate gone and uses nothing of the answer.
        if (alive.expired()) co_return VoicePersonalDictionary{};
        if (store) {
            try {
                // The launch task queues the same migration, but a dictation may start before that
                // task has got this far. Repeating it here means the dictionary is not resolved
                // ahead of the migrated terms.
                std::function<bool()> migrate = [store, environment] {
                    store->migrateLegacyDictionaryIfNeeded(
                        VoicePersonalDictionaryStore::defaultFileURL(environment),
                        VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(environment));
                    return true;
                };
                std::shared_ptr<SerialQueue> queue = store->queue();
                Task<bool> migrating = performOn<bool>(queue, std::move(migrate));
                co_await std::move(migrating);
                if (alive.expired()) co_return VoicePersonalDictionary{};
                // Returns at once when the version is already stored or another seed is in flight.
                // It can also throw, in which case this dictation skips the store and uses the
                // fallback.
                Task<void> seeding = seedCuratedTechnicalHotwordsIfNeeded(store);
                co_await std::move(seeding);
                if (alive.expired()) co_return VoicePersonalDictionary{};
                // The context is captured by value because the lookup runs on the store's queue.
                // It is queued on the same serial queue as the migration and the seed's terms, so
                // it sees what they wrote.
                std::function<VoicePersonalDictionary()> resolve = [store, context] {
                    return store->resolveEffectiveDictionary(context, true);
                };
                Task<VoicePersonalDictionary> resolving = performOn<VoicePersonalDictionary>(queue, std::move(resolve));
                resolved = co_await std::move(resolving);
            } catch (const std::exception& error) {
                // The report goes through a member function, so the lifetime is tested first. The
                // test after the catch block then stops a dead delegate from reaching the
                // fallback.
                if (!alive.expired()) reportQualityInfrastructureError("effective_dictionary_resolve", error);
            }
            if (alive.expired()) co_return VoicePersonalDictionary{};
        }
    }
    if (resolved) co_return std::move(*resolved);
    // Uses a member, which holds because each path to this line either never suspended or tested
    // the lifetime after its last wait.
    Task<VoicePersonalDictionary> loading = personalDictionary_->read();
    co_return co_await std::move(loading);
}

// Takes a snapshot of the current session on the caller's thread and hands it to the store's
// queue. Callers get no result: with the feature off, or without a session, the milestone is
// dropped.
void AppDelegate::recordQualitySessionMilestone(const std::string& milestone,
                                                const std::map<std::string, std::string>& metadata, bool completed) {
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::qualitySessionV2, *platform_.defaults,
                                             platform_.environment)) {
        return;
    }
    // Both values are dereferenced when the snapshot is built below, so a session with an ID but
    // no start time records nothing either.
    if (!state_.qualitySessionIDForCurrentSession || !state_.qualitySessionStartedAtForCurrentSession) return;

    std::optional<std::string> applicationBundle;
    std::optional<std::string> browserDomain;
    std::optional<std::string> workflowID;
    // The context is optional. Without it the milestone is still recorded, with bundle, domain and
    // workflow left empty.
    if (const std::optional<VoiceRewriteContext>& context = state_.rewriteContextForCurrentSession) {
        applicationBundle = context->sourceApplicationBundleIdentifier();
        browserDomain = context->browserDomain();
        workflowID = VoiceAppWorkflowPolicy::resolvedWorkflow(*context).identifier;
    }
    // Nothing waits for a milestone: it is handed over at once and written on the store's queue, in the order
    // reported (the opening queue passes each one on in turn, once the store is open).
    const WallTime now = platform_.clock.now();
    // Everything is copied now because the session state may already belong to the next dictation
    // when the write runs. A milestone that completes the session gets the same time as completion
    // and as record time; any other carries no completion time.
    auto write = [console = platform_.console, sessionID = *state_.qualitySessionIDForCurrentSession,
                  applicationBundle, browserDomain, workflowID, status = milestone, metadata,
                  startedAt = *state_.qualitySessionStartedAtForCurrentSession,
                  completedAt = completed ? std::optional<WallTime>(now) : std::nullopt,
                  now](const std::shared_ptr<VoiceQualityKnowledgeStore>& store) {
        try {
            store->recordQualitySession(sessionID, applicationBundle, browserDomain, workflowID, status, metadata,
                                        startedAt, completedAt, now);
        } catch (const std::exception& error) {
            // Caught here because nobody awaits this closure, so an exception would escape into
            // the queue. The milestone is part of the label, for example
            // "quality_session_learning_candidate_recorded".
            writeQualityInfrastructureError(*console, "quality_session_" + status, error);
        }
    };
    // Two hops: the opener calls back with the store, and the inner closure moves the write to the
    // store's own queue while keeping the store alive. If opening gave no store, the milestone is
    // dropped.
    knowledgeStoreOpener_->withStore([write](std::shared_ptr<VoiceQualityKnowledgeStore> store) {
        if (store) store->queue()->async([store, write] { write(store); });
    });
}

// Asks the rewrite service to classify an application that the rules could only place as
// "general", and saves a sufficiently confident answer. It returns without waiting for the
// classification.
void AppDelegate::scheduleWorkflowLearningIfNeeded(const VoiceRewriteContext& context) {
    const VoiceAppWorkflowResolution resolution = appWorkflowAssignmentStore().resolve(
        context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
        context.focusedElementDescription(), context.focusedTextPreview());
    // Both conditions must hold to go on. A workflow that came from any other source, or a rule
    // that already gave something more specific than "general", is left alone.
    if (resolution.source != VoiceAppWorkflowResolutionSource::rule || resolution.workflow.identifier != "general") {
        return;
    }
    // The normalized bundle identifier serves both as the in-flight key and as the key of the
    // saved assignment, so both must use this same form. Applications without one are not learned.
    const std::optional<std::string> bundle =
        VoiceAppWorkflowAssignmentStore::normalizedKey(context.sourceApplicationBundleIdentifier());
    if (!bundle) return;
    // One classification per application in flight.
    if (!state_.pendingWorkflowLearningBundles.insert(*bundle).second) return;

    auto classify = [](AppDelegate* self, std::weak_ptr<int> alive, std::string bundleKey,
                       VoiceRewriteContext rewriteContext) -> Task<void> {
        if (alive.expired()) co_return;
        // The frame holds its own reference to the service, which keeps it alive through the
        // request even if the delegate is destroyed meanwhile.
        const std::shared_ptr<DeepSeekFinalRewriteService> service = self->finalRewriteService_;
        std::optional<AppWorkflowClassification> answer;
        try {
            Task<AppWorkflowClassification> request = service->classifyApplicationWorkflow(rewriteContext);
            answer = co_await std::move(request);
        } catch (...) {
            // A failed classification leaves no assignment; the application may be classified again later.
        }
        if (alive.expired()) co_return;
        // The limit is inclusive: a specific workflow at 0.72 is saved and one at 0.71 is not. An
        // answer of "general" is dropped whatever its confidence, since it adds nothing to what
        // the rules gave.
        if (answer && answer->workflowIdentifier != "general" && answer->confidence >= 0.72) {
            self->appWorkflowAssignmentStore().saveLearnedAssignment(bundleKey, rewriteContext.sourceApplicationName(),
                                                                     answer->workflowIdentifier, answer->confidence,
                                                                     answer->reason);
            if (self->settingsWindowController) self->settingsWindowController->refreshState();
        }
        // Reached after a saved, a rejected and a failed classification alike. If it ran only on
        // success, one failed request would keep the application from being asked about again in
        // this run.
        self->state_.pendingWorkflowLearningBundles.erase(bundleKey);
    };
    spawnTask(platform_.context, classify(this, lifetime_, *bundle, context));
}

// ---- The learning monitor and its callbacks.

VoiceDictionaryAutoLearningMonitor& AppDelegate::dictionaryLearningMonitor() {
    // Built on first use and kept, so the dependencies below are wired once. Whatever may change
    // while the program runs has to be read through a callback and not captured as a value.
    if (!dictionaryLearningMonitor_) {
        std::weak_ptr<int> alive = lifetime_;
        std::shared_ptr<UserDefaults> defaults = platform_.defaults;
        const Environment environment = platform_.environment;
        // Looks the setting up on each call, so a consent withdrawn in the settings takes effect
        // without rebuilding the monitor. It holds the shared defaults and its own copy of the
        // environment instead of the delegate.
        const auto privacy = [defaults, environment](VoiceQualityPrivacySetting setting) {
            return VoiceQualityPrivacySettings::isEnabled(setting, *defaults, environment);
        };
        const auto feature = [defaults, environment](VoiceQualityFeature flag) {
            return VoiceQualityFeatureFlags::isEnabled(flag, *defaults, environment);
        };
        // The dependencies are matched by position. Four neighbouring callbacks take no argument
        // and return bool, so swapping two of them still compiles but would exchange the consents
        // they stand for.
        dictionaryLearningMonitor_ = std::make_unique<VoiceDictionaryAutoLearningMonitor>(
            VoiceDictionaryAutoLearningMonitor::Dependencies{
                [this](std::optional<RunningApplication> application) {
                    return focusedTextPreviewOffMainThread(std::move(application));
                },
                std::make_shared<VoiceDictionaryLearningService>(
                    platform_.session, VoiceDictionaryLearningService::defaultConfigurationLoader(environment),
                    VoicePersonalDictionaryStore::defaultFileURL(environment)),
                platform_.context, platform_.mainQueue, platform_.sleeper, platform_.clock,
                [privacy] {
                    // Either consent is enough to observe: with only sampling on the result is
                    // true, with both off it is false. The two recording callbacks then each test
                    // their own setting, so one consent does not stand in for the other.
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

// Path of one correction: optional review by the judge, evidence written to the knowledge store,
// then a milestone, a notice if the term became active, and an update of the quality sample.
// Capture flag, observation consent and a session ID are all required before anything starts.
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
    // The flag and the user's consent must both be on before the correction goes to the judge. The
    // decision is taken once here and passed by value, so a change while the task runs does not
    // alter this correction.
    const bool remoteReview =
        VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::remoteLearningJudgeV2, defaults, environment) &&
        VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::remoteLearningJudge, defaults, environment);
    const bool autoActivation =
        VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::learningAutoActivationV2, defaults, environment);

    auto learn = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceDictionaryLearningService> judge,
                    std::shared_ptr<VoiceQualityKnowledgeStoreOpener> opener, std::shared_ptr<ConsoleSink> console,
                    const Clock* clock, VoiceDictionaryCorrectionCandidate correction, VoiceLearningCommitSignal signal,
                    bool reviewRemotely, bool activateAutomatically) -> Task<void> {
        // Opener, judge and console are arguments of the task, so the evidence is still recorded
        // if the delegate goes away during the waits. The delegate is needed only after that.
        Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening = opener->store();
        std::shared_ptr<VoiceQualityKnowledgeStore> store = co_await std::move(opening);
        if (!store) co_return;
        // Without remote review this default value is what the store receives as evidence, and its
        // state is what the milestone reports as "remote_review".
        VoiceLearningReview review;
        if (reviewRemotely) {
            // The task and its arguments are named first: g++ 12 frees temporaries inside a co_await twice.
            std::function<VoiceLearningReview()> ask = [judge, correction] { return judge->review(correction); };
            std::shared_ptr<SerialQueue> queue = judge->queue();
            Task<VoiceLearningReview> asking = performOn<VoiceLearningReview>(std::move(queue), std::move(ask));
            review = co_await std::move(asking);
        }
        // The optional was tested before the task was spawned, and the correction is this task's
        // own copy, so the ID is present here.
        const std::string sessionID = *correction.sessionID;
        std::optional<VoiceLearningEvidenceOutcome> outcome;
        try {
            std::function<VoiceLearningEvidenceOutcome()> record = [store, correction, sessionID, signal, review,
                                                                    activateAutomatically, now = clock->now()] {
                return store->recordLearningEvidence(correction, sessionID, signal, review, activateAutomatically, now);
            };
            std::shared_ptr<SerialQueue> queue = store->queue();
            Task<VoiceLearningEvidenceOutcome> recording =
                performOn<VoiceLearningEvidenceOutcome>(std::move(queue), std::move(record));
            outcome = co_await std::move(recording);
        } catch (const std::exception& error) {
            writeQualityInfrastructureError(*console, "learning_candidate_record", error);
            co_return;
        }
        // From here on the work touches the delegate. The outcome holds a value at this point
        // because the catch block above returns.
        if (alive.expired()) co_return;
        self->recordQualitySessionMilestone(
            "learning_candidate_recorded",
            {{"candidate_state", std::string(rawValue(outcome->state))},
             {"evidence_count", std::to_string(outcome->evidenceCount)},
             {"independent_sessions", std::to_string(outcome->independentSessionCount)},
             {"conflict_count", std::to_string(outcome->conflictCount)},
             {"remote_review", std::string(rawValue(review.state))}},
            false);
        // Only the store decides whether the evidence made the term active. A correction that
        // merely added evidence shows no notice.
        if (outcome->didActivateTerm) {
            self->showAutomaticallyLearnedTerm(correction.correctedText);
            if (self->settingsWindowController) self->settingsWindowController->refreshState();
        }
        // Needs a review that was asked for, since otherwise there is no decision to add to the
        // sample. The sampling consent is read afresh because time has passed since the task
        // began.
        if (reviewRemotely && !alive.expired() &&
            VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling,
                                                   *self->platform_.defaults, self->platform_.environment)) {
            const VoiceQualityKnowledgeState outcomeState = outcome->state;
            Task<void> decision =
                self->recordRemoteLearningDecisionInQualitySample(sessionID, correction, review, outcomeState);
            co_await std::move(decision);
        }
    };
    spawnTask(platform_.context, learn(this, lifetime_, qualityLearningReviewService_, knowledgeStoreOpener_,
                                       platform_.console, &platform_.clock, candidate, commitSignal, remoteReview,
                                       autoActivation));
}

// An empty result means nothing was learned and leaves the panel untouched. Otherwise the text
// tells a new entry from a changed one.
void AppDelegate::showDictionaryLearningFinished(const std::optional<VoiceDictionaryLearningResult>& result) {
    if (!result) return;
    const auto key = result->wasInserted ? VoiceInterfaceStringKey::statusDictionaryInserted
                                         : VoiceInterfaceStringKey::statusDictionaryUpdated;
    captionPanel().showStatus(VoiceInterfaceStrings::text(key, interfaceLanguage(), result->term), false, 2.2,
                              std::nullopt);
}

// Used by the launch activation and by single corrections. The undo action can be pressed long
// after this call, so it keeps its own copy of the term and tests the lifetime before calling
// back.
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
    auto undo = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceQualityKnowledgeStoreOpener> opener,
                   std::shared_ptr<ConsoleSink> console, const Clock* clock, std::string phrase) -> Task<void> {
        Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening = opener->store();
        std::shared_ptr<VoiceQualityKnowledgeStore> store = co_await std::move(opening);
        if (!store) co_return;
        try {
            // Undo archives the phrase through the store and does not touch the personal
            // dictionary here. This part runs even if the delegate has gone, so a pressed undo
            // still takes effect.
            std::function<bool()> archive = [store, phrase, now = clock->now()] {
                store->archiveTerm(phrase, now);
                return true;
            };
            std::shared_ptr<SerialQueue> queue = store->queue();
            Task<bool> archiving = performOn<bool>(std::move(queue), std::move(archive));
            co_await std::move(archiving);
        } catch (const std::exception& error) {
            writeQualityInfrastructureError(*console, "learning_term_undo", error);
            co_return;
        }
        if (alive.expired()) co_return;
        // Comes only after the archive succeeded. A failure returned earlier, so the panel never
        // announces an undo that did not happen.
        if (self->settingsWindowController) self->settingsWindowController->refreshState();
        self->captionPanel().showStatus(VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusDictionaryUndoSucceeded,
                                                                    self->interfaceLanguage(), phrase),
                                        false, 1.8, std::nullopt);
    };
    spawnTask(platform_.context, undo(this, lifetime_, knowledgeStoreOpener_, platform_.console, &platform_.clock, term));
}

// ---- Quality samples.

void AppDelegate::prepareLocalQualitySampleStore() {
    // Compaction runs on the samples' own queue and against the time at which this function was
    // called, not the time at which the queue gets to it.
    auto compact = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceQualitySampleStore> samples,
                      WallTime now) -> Task<void> {
        try {
            std::function<bool()> work = [samples, now] {
                samples->compact(now);
                return true;
            };
            std::shared_ptr<SerialQueue> queue = samples->queue();
            Task<bool> compacting = performOn<bool>(std::move(queue), std::move(work));
            co_await std::move(compacting);
        } catch (const std::exception& error) {
            if (!alive.expired()) self->reportQualityInfrastructureError("quality_sample_compact", error);
        }
    };
    spawnTask(platform_.context, compact(this, lifetime_, qualitySampleStore_, platform_.clock.now()));
}

void AppDelegate::refreshQualitySampleSummary() {
    if (settingsWindowController) settingsWindowController->refreshQualitySampleSummary();
}

void AppDelegate::recordQualityEditObservation(const VoiceQualityEditObservation& observation) {
    if (!VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling, *platform_.defaults,
                                                platform_.environment)) {
        return;
    }
    // The task below dereferences the ID, and without one there is no sample to complete.
    if (!observation.sessionID) return;
    std::optional<VoiceQualitySampleLearningCandidate> candidate;
    // An edit without a recognised correction still completes the sample, only with no candidate
    // attached.
    if (observation.candidate) {
        // Built by position, so the order must follow the struct. When no commit signal was seen
        // the text "observed" is stored in its place.
        candidate = VoiceQualitySampleLearningCandidate{
            true, std::nullopt, false, observation.candidate->incorrectText, observation.candidate->correctedText,
            observation.commitSignal ? std::string(rawValue(*observation.commitSignal)) : std::string("observed"),
            std::string("localHeuristic"), std::nullopt, std::nullopt};
    }
    auto complete = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceQualitySampleStore> samples,
                       VoiceQualityEditObservation edit,
                       std::optional<VoiceQualitySampleLearningCandidate> learningCandidate, WallTime now) -> Task<void> {
        try {
            std::function<bool()> work = [samples, edit, learningCandidate, now] {
                return samples->completeEditObservation(*edit.sessionID, edit.finalInsertedText,
                                                        edit.status, learningCandidate, now);
            };
            std::shared_ptr<SerialQueue> queue = samples->queue();
            Task<bool> completing = performOn<bool>(std::move(queue), std::move(work));
            // The wait comes first and the lifetime test second, so the test sees the state after
            // resuming. Reversing the operands would test too early. A false result changes
            // nothing and skips the refresh.
            if (co_await std::move(completing) && !alive.expired()) self->refreshQualitySampleSummary();
        } catch (const std::exception& error) {
            if (!alive.expired()) self->reportQualityInfrastructureError("quality_sample_edit_observation", error);
        }
        co_return;
    };
    spawnTask(platform_.context, complete(this, lifetime_, qualitySampleStore_, observation, std::move(candidate),
                                          platform_.clock.now()));
}

// Adds the judge's decision to the candidate in the quality sample. That candidate is written by
// the separate task of recordQualityEditObservation, and nothing orders the two, so an update that
// reports false is repeated for a while.
Task<void> AppDelegate::recordRemoteLearningDecisionInQualitySample(std::string sessionID,
                                                                    VoiceDictionaryCorrectionCandidate candidate,
                                                                    VoiceLearningReview review,
                                                                    VoiceQualityKnowledgeState outcomeState) {
    const std::weak_ptr<int> alive = lifetime_;
    const std::shared_ptr<VoiceQualitySampleStore> samples = qualitySampleStore_;
    for (int attempt = 0;; ++attempt) {
        try {
            // Built anew in each round because the previous closure was moved away, and so that
            // each attempt carries its own time.
            std::function<bool()> update = [samples, sessionID, candidate, review, outcomeState,
                                            now = platform_.clock.now()] {
                return samples->updateLearningCandidateDecision(sessionID, candidate.incorrectText,
                                                                candidate.correctedText, review, outcomeState, now);
            };
            std::shared_ptr<SerialQueue> queue = samples->queue();
            Task<bool> updating = performOn<bool>(std::move(queue), std::move(update));
            const bool updated = co_await std::move(updating);
            if (alive.expired()) co_return;
            // Only a false result leads to another round. An exception is reported and ends the
            // loop at once.
            if (updated) {
                refreshQualitySampleSummary();
                co_return;
            }
        } catch (const std::exception& error) {
            if (!alive.expired()) reportQualityInfrastructureError("quality_sample_remote_review", error);
            co_return;
        }
        // Attempts count from 0, so this ends the loop after the fifth one. Four waits of 0.15 lie
        // between them, 0.6 in all. The test stands before the sleep so that the last failure is
        // reported without a further wait.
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
        // The loop uses members at the start of the next round, so the lifetime is tested after
        // the wait, whether it ran out or was cancelled.
        if (alive.expired()) co_return;
    }
}

} // namespace kestrova
