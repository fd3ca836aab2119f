// The delegate's learning hooks on the simulated desktop with the real knowledge store: the curated seed and the
// activation at launch, workflow learning against a loopback model, and a correction learned end to end (the
// monitor reads the field, the loopback judge approves, the term is announced, undone and gone from the next
// dictation).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>

#include <SQLiteCpp/Database.h>

#include "DictationTestSupport.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySetting.h"
#include "KestrovaHost/Rewriting/RewriteServiceTestSupport.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "QualityStoreReading.h"

namespace kestrova::testing {
namespace {

// Launch writes this defaults key only once the whole curated seed is in the store. The tests read
// a missing key as a seed that has not run yet or has failed partway.
constexpr const char* kSeedKey = "Kestrova.QualityKnowledge.CuratedSeed";
constexpr const char* kSeedVersion = "agent-collaboration-technical-hotwords-v3";

// Fixture that routes the delegate's rewriting, workflow classification and learning judge to one
// loopback model and its continuous-rewrite events to a log file the tests can read back. The
// model harness and the log are members here while the shell belongs to the base class, so C++
// would destroy them before the shell. The destructor therefore ends the delegate itself.
class LearningHooks : public DictationTest {
public:
    // The base configuration is copied and run first, so these assignments override only the
    // rewrite service and the logger and leave the rest of the simulated platform as it was set
    // up.
    LearningHooks() {
        auto base = shell.configure;
        shell.configure = [this, base](AppDelegate::Platform& platform) {
            base(platform);
            platform.finalRewriteService = rewriting.service();
            platform.continuousRewriteLogger = continuousLog.get();
        };
        // The judge asks the same loopback model as the workflow classifier.
        shell.environment[DeepSeekCredentialStore::rewriteAPIKeyEnvironmentKey] = "sk-judge";
        shell.environment[DeepSeekCredentialStore::rewriteBaseURLEnvironmentKey] = rewriting.server.baseURL("/v1");
    }

    ~LearningHooks() override {
        // The model's log and the continuous-rewrite log go with the fixture: the delegate and its tasks go first.
        recognizer->release();
        // Has to come before the pumping below: while the delegate lives it can start further
        // tasks that use the model and the log.
        shell.delegate.reset();
        // Each round lets the model's logger finish, then runs whatever became ready on the
        // context. The restart is needed because a context that ran out of work stays stopped, and
        // poll would then run nothing. The loop ends when no work is left.
        shell.pumpUntil([this] {
            rewriting.logger->waitUntilIdle();
            shell.context.restart();
            shell.context.poll();
            return shell.context.stopped();
        });
        // Comes last because tasks finishing during the pumping may still have written events.
        continuousLog->waitUntilIdle();
    }

    // Pumps first, so that store work queued by launch has run before the store is read. A store
    // that did not open fails the test at this point.
    std::shared_ptr<VoiceQualityKnowledgeStore> store() {
        shell.pump();
        auto opened = delegate().openedVoiceQualityKnowledgeStore();
        EXPECT_TRUE(opened);
        return opened;
    }
    // Reads the store afresh on each call, so a test sees the current state and not a snapshot
    // from launch.
    std::vector<VoiceLexiconTermRecord> terms() { return store()->fetchTerms(); }
    // Compares the canonical text exactly, including case, and returns a copy of the first match.
    // Callers that dereference the result directly need the term to exist already.
    std::optional<VoiceLexiconTermRecord> term(const std::string& text) {
        for (auto& record : terms()) {
            if (record.canonicalText == text) return record;
        }
        return std::nullopt;
    }

    // The continuous-rewrite events written so far as (event, reason).
    std::vector<std::pair<std::string, std::string>> diagnosticEvents(const std::string& event) {
        // The order matters: pumping lets the delegate's queued work log its events, and only then
        // does waiting for the logger guarantee that those events are in the file.
        shell.pump();
        continuousLog->waitUntilIdle();
        std::vector<std::pair<std::string, std::string>> events;
        std::ifstream stream(continuousLog->fileURL());
        for (std::string line; std::getline(stream, line);) {
            // An empty line is not valid JSON and would make the parser throw.
            if (line.empty()) continue;
            const auto object = nlohmann::json::parse(line);
            // An event without a reason is kept with an empty one, so counting events does not
            // depend on that field.
            if (object.value("event", "") == event) events.emplace_back(event, object.value("reason", ""));
        }
        return events;
    }

    // Learning notices are told apart from ordinary dictation statuses by their action button, so
    // a status without an action title does not count here.
    std::vector<RecordingCaptionPanel::Status> actionStatuses() const {
        std::vector<RecordingCaptionPanel::Status> found;
        for (const auto& status : panel->statuses) {
            if (status.actionTitle) found.push_back(status);
        }
        return found;
    }

    // Declared before the log, so it is destroyed after it.
    RewriteHarness rewriting;
    std::unique_ptr<ContinuousRewriteDiagnosticsLogger> continuousLog =
        std::make_unique<ContinuousRewriteDiagnosticsLogger>(shell.folder / "ContinuousRewrite.jsonl", shell.clock);
};

// Builds a context that differs only in application and session. The session ID matters for
// learning, which counts independent sessions: a test that needs two of them has to pass two
// different IDs.
VoiceRewriteContext applicationContext(std::string name, std::string bundle,
                                       std::optional<std::string> sessionID = std::string("session-1")) {
    return VoiceRewriteContext(std::move(sessionID), std::move(name), std::move(bundle), std::nullopt, "AXTextArea",
                               std::nullopt, std::nullopt, false, VoicePersonalDictionary{});
}

// Prepares the database before launch with terms that already have enough evidence, then checks
// what one launch makes of it and that a second launch adds nothing.
TEST_F(LearningHooks, LaunchSeedsTheCuratedHotwordsOnceAndActivatesEligibleTerms) {
    // Three corrections approved in two sessions each while automatic activation was off.
    {
        // A separate store on the path the delegate will open. It closes at the end of this block,
        // so launch finds the evidence on disk as if an earlier run had left it.
        VoiceQualityKnowledgeStore earlier(VoiceQualityKnowledgeStore::defaultDatabaseURL(shell.environment),
                                           shell.environment);
        for (const auto& [incorrect, corrected] : {std::pair{"kestral", "Kestrel"}, std::pair{"hawk", "Hawkeye"},
                                                   std::pair{"ospray", "Osprey"}}) {
            VoiceDictionaryCorrectionCandidate candidate;
            candidate.incorrectText = incorrect;
            candidate.correctedText = corrected;
            candidate.contextKey = "bundle:com.example.texteditor";
            // Two sessions are what makes a term eligible; with a single one it would stay pending
            // and launch would have nothing to activate.
            for (const char* session : {"s1", "s2"}) {
                earlier.recordLearningEvidence(candidate, session, VoiceLearningCommitSignal::stableEdit,
                                               VoiceLearningReview(VoiceLearningReviewState::approved, 0.9), false,
                                               shell.clock.now());
                // Gives each piece of evidence its own time. The six records lie one second apart,
                // with Osprey's the latest.
                shell.clock.advance(1);
            }
        }
    }
    shell.launch();

    std::vector<std::string> seeded;
    for (const auto& record : terms()) {
        // Corrections learned from the user carry the automatic source, so this filter leaves just
        // the curated terms.
        if (record.source != VoiceQualityKnowledgeSource::manual) continue;
        seeded.push_back(record.canonicalText);
        EXPECT_EQ(record.priority, VoiceLexiconPriority::critical) << record.canonicalText;
        EXPECT_EQ(record.state, VoiceQualityKnowledgeState::active) << record.canonicalText;
        EXPECT_EQ(record.scopes, (std::vector<VoiceQualityScope>{
                                     VoiceQualityScope(VoiceQualityScopeKind::workflow, "agent-collaboration", 11)}));
    }
    // Seeded at one moment, the terms list by key.
    EXPECT_EQ(seeded, (std::vector<std::string>{"AnyCancellable", "install", "latest", "main", "react-router-dom",
                                                "Tailscale"}));
    EXPECT_EQ(shell.defaults->stringForKey(kSeedKey), std::optional<std::string>(kSeedVersion));
    EXPECT_EQ(diagnosticEvents("curated_technical_hotwords_seeded").size(), 1u);
    // One event covers the whole activation and carries the number of terms, so three activated
    // terms give a single entry with count=3.
    EXPECT_EQ(diagnosticEvents("eligible_learning_terms_activated"),
              (std::vector<std::pair<std::string, std::string>>{{"eligible_learning_terms_activated", "count=3"}}));
    for (const char* activated : {"Kestrel", "Hawkeye", "Osprey"}) {
        const auto record = term(activated);
        ASSERT_TRUE(record) << activated;
        EXPECT_EQ(record->state, VoiceQualityKnowledgeState::active) << activated;
    }
    // One notice, for the last term activated.
    const auto notices = actionStatuses();
    // Asserted rather than expected, because the next check indexes the first notice.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, zh(VoiceInterfaceStringKey::statusDictionaryInserted, "Osprey"));

    // The next launch finds the seed in place and nothing left to activate.
    shell.delegate.reset();
    shell.pump();
    // The panel outlives the delegate, so the first launch's notice has to go before the second
    // launch can be shown to add none.
    panel->statuses.clear();
    shell.launch();
    // The log file is kept across both launches. A count that is still one therefore means the
    // second launch wrote no further event.
    EXPECT_EQ(diagnosticEvents("curated_technical_hotwords_seeded").size(), 1u);
    EXPECT_EQ(diagnosticEvents("eligible_learning_terms_activated").size(), 1u);
    EXPECT_TRUE(actionStatuses().empty());
    // Six curated terms plus the three learned ones; a repeated seed must not add duplicates.
    EXPECT_EQ(terms().size(), 9u);
}

// Calls the launch step directly instead of the shell's launch helper, so the state right after it
// returns can be checked before any queued work runs.
TEST_F(LearningHooks, TheMenuIsReadyBeforeTheStoreOpensAndADictationStartedAtOnceStillGetsTheSeededTerms) {
    const std::filesystem::path database = VoiceQualityKnowledgeStore::defaultDatabaseURL(shell.environment);
    shell.make();
    delegate().applicationDidFinishLaunching();
    // Launch has returned without a turn of the queues: the menu is up, the store not even created yet.
    EXPECT_EQ(shell.application.statusItems().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(database));
    // The version key is missing because seeding is still queued behind the opening of the store.
    EXPECT_FALSE(shell.defaults->stringForKey(kSeedKey));

    // A dictation begun in that same turn reads its dictionary from the prepared store, seeded once.
    beginAndSettle();
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
    const std::vector<ThreadedRecognizer::StartRequest> starts = recognizer->requests();
    // The expected dictionary is resolved below from this very context, so it has to be present.
    ASSERT_TRUE(starts.front().context);
    const auto phrases = [](const VoicePersonalDictionary& dictionary) {
        std::vector<std::string> listed;
        for (const auto& term : dictionary.terms()) listed.push_back(term.phrase());
        return listed;
    };
    // The recognizer must get the phrases the store resolves for the same context, in the same
    // order. A dictation that started before the seed was in would lack the curated terms.
    EXPECT_EQ(phrases(starts.front().dictionary),
              phrases(store()->resolveEffectiveDictionary(*starts.front().context, true)));
    // Just the curated terms: this test records no earlier corrections, unlike the nine terms of
    // the launch test.
    EXPECT_EQ(terms().size(), 6u);
    EXPECT_TRUE(std::filesystem::exists(database));
    EXPECT_EQ(shell.defaults->stringForKey(kSeedKey), std::optional<std::string>(kSeedVersion));
    EXPECT_EQ(diagnosticEvents("curated_technical_hotwords_seeded").size(), 1u);
    EXPECT_TRUE(shell.console->errorLines().empty());
}

// A quit while launch's store work is still queued: that work would otherwise outlive the delegate and run on into
// the process's exit, past the static data it reads. The delegate goes only once it has run.
TEST_F(LearningHooks, AQuitWhileLaunchStoreWorkIsQueuedEndsThatWorkBeforeTheDelegateGoes) {
    shell.make();
    // The job below holds the store's queue until after the pump, so a shell that waited for that
    // queue itself could not get past it. The wait under test is the delegate's own.
    shell.waitsForStoreQueues = false;
    // Shared ownership keeps the opener and its queue usable after the delegate is destroyed, when
    // the test still has to question them.
    const std::shared_ptr<VoiceQualityKnowledgeStoreOpener> opener = delegate().knowledgeStoreOpener();
    std::mutex mutex;
    std::condition_variable changed;
    bool quitting = false;
    bool gone = false;
    // The store's queue busy with something else (a slow disk) until the quit, and then until the delegate is gone;
    // a teardown that waits for the store's work lets it go after a while.
    opener->queue()->async([&] {
        std::unique_lock lock(mutex);
        // First stage: holds the queue so that launch's opening stays behind this job until the
        // quit begins.
        changed.wait(lock, [&] { return quitting; });
        // Second stage, with two outcomes. If the teardown waits for the queue, gone cannot be set
        // meanwhile, the two seconds run out and the opening runs before the reset returns. If the
        // teardown does not wait, the reset returns at once with the store still unopened.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return gone; });
    });
    delegate().applicationDidFinishLaunching();
    shell.pump();
    ASSERT_FALSE(opener->hasOpened()) << "launch's opening waits behind the busy queue";

    {
        std::lock_guard lock(mutex);
        quitting = true;
    }
    changed.notify_all();
    shell.delegate.reset();
    // Has to be sampled before gone is set, since releasing the queue would let the opening run
    // late and hide a teardown that did not wait.
    const bool openedBeforeGone = opener->hasOpened();
    {
        std::lock_guard lock(mutex);
        gone = true;
    }
    changed.notify_all();
    // The queued job refers to the mutex, the condition and the flags on this stack frame, so the
    // queue must be idle before the function returns.
    opener->queue()->waitUntilIdle();
    EXPECT_TRUE(openedBeforeGone);
}

// Makes the database itself refuse chosen inserts, so the delegate's real error paths run. Each
// failed operation may cost one console line but must not stop launch or a dictation.
TEST_F(LearningHooks, StoreFailuresAreOneErrorLineEachAndTheSeedIsRepeatedWhole) {
    {
        // The store refuses the fourth curated phrase and every milestone.
        const auto file = VoiceQualityKnowledgeStore::defaultDatabaseURL(shell.environment);
        // Opening a store first creates the tables, without which the triggers below could not be
        // attached.
        VoiceQualityKnowledgeStore created(file, shell.environment);
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        // Refuses one term by its key, so the seed fails in the middle: what was written before it
        // stays and what would come after it is missing.
        db.exec("CREATE TRIGGER refuse_main BEFORE INSERT ON lexicon_terms WHEN NEW.canonical_key = 'main' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        db.exec("CREATE TRIGGER refuse_milestones BEFORE INSERT ON audit_events "
                "WHEN NEW.event_type = 'quality_session_milestone' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    shell.launch();
    std::vector<std::string> written;
    for (const auto& record : terms()) written.push_back(record.canonicalText);
    // The three phrases written before the refused one remain. Besides main, latest and
    // react-router-dom are missing too, so the run ended at the first failure.
    EXPECT_EQ(written, (std::vector<std::string>{"AnyCancellable", "install", "Tailscale"}));
    EXPECT_FALSE(shell.defaults->stringForKey(kSeedKey)) << "the next run repeats the whole seed";
    EXPECT_TRUE(diagnosticEvents("curated_technical_hotwords_seeded").empty());
    EXPECT_EQ(shell.console->errorLines(),
              std::vector<std::string>{"[Kestrova Quality] legacy_dictionary_migration: SQLite::Exception"});

    // A dictation still starts, on the dictionary file's own reading, and its milestones fail one line each.
    beginAndSettle();
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
    // The console's lines accumulate, so launch's failure is still the first entry and the
    // dictation adds the other three.
    EXPECT_EQ(shell.console->errorLines(),
              (std::vector<std::string>{"[Kestrova Quality] legacy_dictionary_migration: SQLite::Exception",
                                        "[Kestrova Quality] effective_dictionary_resolve: SQLite::Exception",
                                        "[Kestrova Quality] quality_session_start_requested: SQLite::Exception",
                                        "[Kestrova Quality] quality_session_context_ready: SQLite::Exception"}));
    // Starting a dictation does not retry the seed; that is left to the next launch.
    EXPECT_EQ(terms().size(), 3u);
}

// Runs each model answer against an application of its own and checks both the saved assignment
// and whether a later call asks the model again.
TEST_F(LearningHooks, WorkflowLearningClassifiesAnApplicationTheRulesCannotPlace) {
    shell.launch();
    struct Case {
        const char* name;
        ChatReply reply;
        std::optional<std::string> saved;
    };
    // The first two answers sit on either side of the confidence limit: 0.72 is enough and 0.71 is
    // not. The general workflow is refused even at 0.95, so confidence alone does not decide.
    const Case cases[] = {
        {"work-chat at 0.72 is saved", ChatReply::text(R"({"workflow":"work-chat","confidence":0.72,"reason":"聊天"})"),
         "work-chat"},
        {"0.71 is not", ChatReply::text(R"({"workflow":"work-chat","confidence":0.71,"reason":"聊天"})"), std::nullopt},
        {"general is not", ChatReply::text(R"({"workflow":"general","confidence":0.95})"), std::nullopt},
        {"a failed classification", ChatReply::error(500, R"({"error":"busy"})"), std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bundle for each case keeps a saved assignment from placing the next application.
        // The mixed case is deliberate: the first pass schedules Com.Example.Unplaced0 and expects
        // the key com.example.unplaced0.
        const std::string bundle = "Com.Example.Unplaced" + std::to_string(index++);
        const std::string key = "com.example.unplaced" + std::to_string(index - 1);
        const VoiceRewriteContext context = applicationContext("Unplaced", bundle);
        // The server counts requests over the whole test, so each case measures from its own
        // starting point.
        const std::size_t before = rewriting.server.requestCount();
        rewriting.server.enqueue(c.reply);

        delegate().scheduleWorkflowLearningIfNeeded(context);
        // A second call while the first classification runs starts none.
        delegate().scheduleWorkflowLearningIfNeeded(context);
        // The pending set holds the lower-case key as soon as the call returns, and that is what
        // stops the second call.
        EXPECT_EQ(state().pendingWorkflowLearningBundles, std::set<std::string>{key});
        ASSERT_TRUE(shell.pumpUntil([&] { return state().pendingWorkflowLearningBundles.empty(); }));
        // Two calls, one request.
        EXPECT_EQ(rewriting.server.requestCount(), before + 1);
        EXPECT_EQ(rewriting.server.requests().back().userPrompt(),
                  AppWorkflowClassificationPrompt::appWorkflowClassificationUserPrompt(context));

        const auto learned = delegate().appWorkflowAssignmentStore().learnedAssignment(bundle);
        ASSERT_EQ(learned.has_value(), c.saved.has_value());
        if (learned) {
            EXPECT_EQ(learned->bundleIdentifier, key);
            EXPECT_EQ(learned->appName, std::optional<std::string>("Unplaced"));
            EXPECT_EQ(learned->workflowIdentifier, *c.saved);
            EXPECT_DOUBLE_EQ(learned->confidence, 0.72);
            EXPECT_EQ(learned->reason, std::optional<std::string>("聊天"));
            // A saved application is placed from now on, so the repeat below applies only to the
            // cases that saved nothing.
            continue;
        }
        // Nothing saved: a later call classifies the application again.
        rewriting.server.enqueue(ChatReply::text(R"({"workflow":"general","confidence":0.2})"));
        delegate().scheduleWorkflowLearningIfNeeded(context);
        ASSERT_TRUE(shell.pumpUntil([&] { return state().pendingWorkflowLearningBundles.empty(); }));
        EXPECT_EQ(rewriting.server.requestCount(), before + 2);
    }
}

// Covers the reasons not to ask the model: a manual override, an earlier learned assignment, a
// built-in rule and a blank bundle.
TEST_F(LearningHooks, WorkflowLearningLeavesPlacedApplicationsAlone) {
    shell.launch();
    auto& assignments = delegate().appWorkflowAssignmentStore();
    assignments.saveManualOverride("email-reply", "com.example.overridden");
    assignments.saveLearnedAssignment("com.example.learned", "Learned", "social", 0.8, std::nullopt);
    const VoiceRewriteContext cases[] = {
        applicationContext("Overridden", "com.example.overridden"),
        applicationContext("Learned", "com.example.learned"),
        applicationContext("Slack", "com.tinyspeck.slackmacgap"), // the rules place it
        applicationContext("Unplaced", " "),                       // no bundle to remember it by
    };
    for (const VoiceRewriteContext& context : cases) {
        delegate().scheduleWorkflowLearningIfNeeded(context);
        // Checked without pumping, so the refusal must happen inside the call and not in a task
        // that clears its mark later.
        EXPECT_TRUE(state().pendingWorkflowLearningBundles.empty()) << *context.sourceApplicationName();
    }
    shell.pump();
    // The pump gives any request started by mistake the chance to reach the server before the
    // count is read.
    EXPECT_EQ(rewriting.server.requestCount(), 0u);
}

// A dictation inserted into the editor's field, then corrected there by the user once the monitor has its baseline.
class LearningEndToEnd : public LearningHooks {
public:
    // Both settings have to be on before launch: one allows watching the field, the other allows
    // asking the remote judge.
    LearningEndToEnd() {
        shell.defaults->set(userDefaultsKey(VoiceQualityPrivacySetting::localLearningObservation), true);
        shell.defaults->set(userDefaultsKey(VoiceQualityPrivacySetting::remoteLearningJudge), true);
        shell.launch();
    }

    // Steps virtual time in small slices, so every poll of the monitor runs at its own time.
    void advance(double seconds) {
        // Adding 0.05 repeatedly is not exact, so the sum after 60 slices may fall a hair short of
        // 3. The tolerance keeps that from adding a 61st slice.
        for (double done = 0; done < seconds - 1e-9; done += 0.05) shell.advance(0.05);
    }

    // Plays one full round: insert the dictation, let the monitor take its baseline, then change
    // the field as a user would. The judge's reply has to be queued before the call, and the
    // caller still pumps until the result arrives.
    void dictateAndCorrect(const std::string& sessionID, const std::string& dictated, const std::string& corrected) {
        // Empties the field so that it holds only this dictation, with nothing left from the round
        // before.
        insertionDesktop.setText(editorField, "");
        const auto editor = insertionDesktop.application(editorPID);
        delegate().insertRewrittenText(dictated, dictated, std::nullopt,
                                       applicationContext("Text Editor", "com.example.TextEditor", sessionID), editor,
                                       VoiceContinuousRewriteInsertionMode::insertAtCursor, true, true, false);
        // Goes just past the monitor's first wait. A correction made earlier would become the
        // baseline itself and no difference would be seen.
        advance(VoiceDictionaryAutoLearningMonitor::firstWaitSeconds + 0.1);
        ASSERT_EQ(insertionDesktop.text(editorField), dictated);
        insertionDesktop.setText(editorField, corrected);
        advance(3);
    }

    // Runs the delegate's coroutine to its end from ordinary test code. The result lives on this
    // stack frame, so the function pumps until the task has filled it.
    VoicePersonalDictionary effectiveDictionary() {
        std::optional<VoicePersonalDictionary> result;
        // Everything the coroutine needs comes in as a parameter, so it is kept in the coroutine's
        // own frame across the suspension.
        auto resolve = [](AppDelegate* delegate, VoiceRewriteContext context,
                          std::optional<VoicePersonalDictionary>* out) -> Task<void> {
            Task<VoicePersonalDictionary> dictionary = delegate->effectiveDictionaryForVoiceSession(std::move(context));
            *out = co_await std::move(dictionary);
        };
        spawnTask(shell.context,
                  resolve(&delegate(), applicationContext("Text Editor", "com.example.TextEditor"), &result));
        EXPECT_TRUE(shell.pumpUntil([&] { return result.has_value(); }));
        return result.value_or(VoicePersonalDictionary{});
    }

    static bool contains(const VoicePersonalDictionary& dictionary, const std::string& phrase) {
        return std::any_of(dictionary.terms().begin(), dictionary.terms().end(),
                           [&](const auto& term) { return term.phrase() == phrase; });
    }
};

// Follows one term through its whole life: absent, pending after one session, active after the
// second, then archived by Undo and gone from the next dictation.
TEST_F(LearningEndToEnd, ACorrectionApprovedInTwoDictationsIsLearnedAndCanBeUndone) {
    const std::string approval = R"({"shouldSave":true,"term":"Kestrel","confidence":0.9,"reason":"专有名词"})";
    ASSERT_FALSE(contains(effectiveDictionary(), "Kestrel")) << "not among the default terms";

    rewriting.server.enqueue(ChatReply::text(approval));
    dictateAndCorrect("session-1", "I saw a kestral", "I saw a Kestrel");
    // The judge's answer arrives asynchronously, so the test waits for the stored term and not
    // just for the request.
    ASSERT_TRUE(shell.pumpUntil([&] { return term("Kestrel").has_value(); }));
    EXPECT_EQ(rewriting.server.requestCount(), 1u);
    EXPECT_EQ(term("Kestrel")->state, VoiceQualityKnowledgeState::pending) << "one session is not enough";
    EXPECT_TRUE(actionStatuses().empty());

    rewriting.server.enqueue(ChatReply::text(approval));
    dictateAndCorrect("session-2", "Look, a kestral", "Look, a Kestrel");
    // Waits for the notice this time, because the term has been in the store since the first round
    // and its presence would prove nothing.
    ASSERT_TRUE(shell.pumpUntil([&] { return !actionStatuses().empty(); }));
    EXPECT_EQ(rewriting.server.requestCount(), 2u);
    const auto judged = rewriting.server.requests().back();
    EXPECT_EQ(judged.header("Authorization"), "Bearer sk-judge");
    // The judge is shown the changed word pair, cut out of the surrounding sentence.
    EXPECT_NE(judged.userPrompt().find("A：kestral\nB：Kestrel"), std::string::npos) << judged.userPrompt();
    const auto learned = term("Kestrel");
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->source, VoiceQualityKnowledgeSource::automatic);
    EXPECT_EQ(learned->state, VoiceQualityKnowledgeState::active);
    EXPECT_EQ(learned->independentSessionCount, 2);
    // The context names com.example.TextEditor; the scope stores the bundle in lower case.
    EXPECT_EQ(learned->scopes, (std::vector<VoiceQualityScope>{
                                   VoiceQualityScope(VoiceQualityScopeKind::application, "com.example.texteditor")}));
    EXPECT_TRUE(contains(effectiveDictionary(), "Kestrel"));

    const auto notices = actionStatuses();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, zh(VoiceInterfaceStringKey::statusDictionaryInserted, "Kestrel"));
    EXPECT_EQ(notices[0].actionTitle, std::optional<std::string>(zh(VoiceInterfaceStringKey::statusUndo)));
    EXPECT_EQ(notices[0].autoHideDelay, 8.0);
    ASSERT_TRUE(notices[0].action);
    // Runs the callback directly, as a click on Undo would.
    notices[0].action();
    // Undo archives the record and does not delete it, so the lookup still finds the term and its
    // state can be read.
    ASSERT_TRUE(shell.pumpUntil([&] { return term("Kestrel")->state == VoiceQualityKnowledgeState::archived; }));
    EXPECT_EQ(panel->statuses.back().message, zh(VoiceInterfaceStringKey::statusDictionaryUndoSucceeded, "Kestrel"));

    // The next dictation starts without the term.
    beginAndSettle();
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
    const auto request = recognizer->requests().back();
    EXPECT_FALSE(contains(request.dictionary, "Kestrel"));
}

} // namespace
} // namespace kestrova::testing
