// The dictation start: one recognition per begin, the session's dictionary and context, the microphone check, the
// overlay, the start failure and the focused-field snapshot with its cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "DictationTestSupport.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaCore/Shared/Text.h"
#include "Support/FileOpenWatch.h"
#include "Support/ThreadWatchingAccessibility.h"

namespace kestrova::testing {
namespace {

using DictationStart = DictationTest;

// Keeps the dictionary's own order, so a comparison of two results checks order as well as
// content; weights and notes are dropped. An empty dictionary gives an empty list.
std::vector<std::string> phrases(const VoicePersonalDictionary& dictionary) {
    std::vector<std::string> result;
    for (const auto& term : dictionary.terms()) result.push_back(term.phrase());
    return result;
}

// The overlay calls from the start task on: what follows the session's output language.
std::vector<std::string> callsAfterSessionLanguage(const std::vector<std::string>& calls) {
    // The recorded call carries its argument after the name, as in "setSessionOutputLanguage
    // simplifiedChinese", so the match is on the beginning of the string. The first match counts,
    // and the language call itself is left out of the result.
    for (auto call = calls.begin(); call != calls.end(); ++call) {
        if (call->starts_with("setSessionOutputLanguage")) return {call + 1, calls.end()};
    }
    // A list without a language call gives the same empty result as one in which that call comes
    // last.
    return {};
}

// Follows one start from the request to the recogniser and compares the three places that describe
// it: the session state, the request the recogniser received, and the recorded routes and
// milestones. The session ID read from the state is the key that ties them together.
TEST_F(DictationStart, StartsOneRecognitionForTheFrontApplication) {
    shell.launch();
    // The comparisons below are exact, so the overlay calls made during the launch have to go
    // first.
    panel->calls.clear();

    delegate().beginTranscription();
    // At once, before the start task runs: the overlay switches to voice input and shows.
    EXPECT_EQ(panel->calls, (std::vector<std::string>{"setDiagnosticInteractionMode voice_input", "showOverlay"}));
    // The task handle is present from the request until the start has ended, so its absence is
    // what the tests wait for when they want a finished start.
    ASSERT_TRUE(state().beginSessionTask);
    ASSERT_TRUE(shell.pumpUntil([&] { return !state().beginSessionTask; }));
    // The recogniser takes its starts on another thread. The end of the start task does not yet
    // mean that the request has arrived, so this needs a wait of its own.
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();

    const std::optional<std::string> sessionID = state().qualitySessionIDForCurrentSession;
    ASSERT_TRUE(sessionID);
    EXPECT_EQ(sessionID->size(), 36u);
    // An ID equal to its own uppercase form contains no lowercase letters.
    EXPECT_EQ(*sessionID, text::uppercased(*sessionID));
    // An exact comparison of times works because the clock belongs to the test and has not moved
    // since the request.
    EXPECT_EQ(state().qualitySessionStartedAtForCurrentSession, shell.clock.now());
    ASSERT_TRUE(state().targetApplicationForCurrentSession);
    EXPECT_EQ(state().targetApplicationForCurrentSession->processIdentifier, editorPID);
    EXPECT_EQ(state().outputLanguageForCurrentSession, state().selectedOutputLanguage);

    const std::vector<ThreadedRecognizer::StartRequest> requests = recognizer->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].sessionID, sessionID);
    ASSERT_TRUE(requests[0].context);
    EXPECT_EQ(requests[0].context->sessionID(), sessionID);
    EXPECT_EQ(requests[0].context->sourceApplicationName(), std::optional<std::string>("Text Editor"));
    EXPECT_EQ(requests[0].context->sourceApplicationBundleIdentifier(),
              std::optional<std::string>("com.example.TextEditor"));
    EXPECT_FALSE(requests[0].context->focusedTextPreview());
    // The recogniser gets the dictionary twice, as an argument of its own and inside the context.
    // Both have to list the same phrases in the same order.
    EXPECT_EQ(phrases(requests[0].context->personalDictionary()), phrases(requests[0].dictionary));

    // The overlay was visible, so the start neither resets nor shows it again.
    EXPECT_EQ(panel->calls,
              (std::vector<std::string>{"setDiagnosticInteractionMode voice_input", "showOverlay",
                                        "setSessionOutputLanguage " +
                                            std::string(rawValue(state().selectedOutputLanguage))}));
    const auto begin = routes("begin_transcription_requested");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0]["routeAction"], "begin");
    // The interaction mode belongs to the later service start route, checked below, and not to the
    // request.
    EXPECT_FALSE(begin[0].contains("interactionMode"));
    const auto started = routes("transcription_service_start_requested");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["routeAction"], "begin");
    EXPECT_EQ(started[0]["interactionMode"], "voice_input");
    EXPECT_EQ(sessionRouteEvents(),
              (std::vector<std::string>{"begin_transcription_requested", "transcription_service_start_requested"}));
    EXPECT_EQ(milestoneStatuses(), (std::vector<std::string>{"start_requested", "context_ready"}));
    for (const auto& milestone : storedMilestones(delegate())) {
        EXPECT_EQ(milestone.sessionID, *sessionID);
        EXPECT_EQ(milestone.applicationBundle, std::optional<std::string>("com.example.TextEditor"));
        // The dictation is still running here, so none of its milestones may carry an end time.
        EXPECT_FALSE(milestone.completedAt);
    }
}

// Runs three file set-ups, each with the knowledge store off and on, which makes six launches.
// Both ways have to give the same phrases; what may differ is the first term's note and whether an
// error line is written.
TEST_F(DictationStart, SessionDictionaryComesFromThePersonalDictionaryFile) {
    const std::filesystem::path resources = shell.folder / "resources";
    // The default dictionary is looked up through this variable, so it has to be in the
    // environment before the launch.
    shell.environment["KESTROVA_RESOURCES_DIR"] = resources.string();
    const std::filesystem::path personal = VoicePersonalDictionaryStore::defaultFileURL(shell.environment);

    struct Case {
        const char* name;
        std::vector<VoicePersonalDictionaryTerm> personalTerms; // none: no file
        std::optional<std::string> defaultDictionary;          // none: no file
        std::vector<std::string> expected;
        // Index 0 is the reading from the file and index 1 the one through the store. For the
        // second case the store's note is the stored note with "（V2）" added.
        std::optional<std::string> firstNote[2];              // of the first term: without, with the knowledge store
        bool importFails = false;
    };
    // In the second case "learned" drops out because its note is "auto", and the default
    // "kestrova" because "Kestrova" is already there in another case. That leaves Kestrova,
    // WebSocket, GitHub. The order is by source and not by weight: GitHub with 9 still follows
    // WebSocket with 7.
    const Case cases[] = {
        {"no dictionary files", {}, std::nullopt, {}, {}},
        {"manual terms first, then the defaults; automatic terms left out",
         {VoicePersonalDictionaryTerm("Kestrova", 9, std::string("手动添加")),
          VoicePersonalDictionaryTerm("learned", 5, std::string("auto")),
          VoicePersonalDictionaryTerm("WebSocket", 7, std::string("manual entry"))},
         R"({"_version": "t1", "terms": [{"phrase": "GitHub", "weight": 9}, {"phrase": "kestrova"}]})",
         {"Kestrova", "WebSocket", "GitHub"},
         {std::string("手动添加"), std::string("手动添加（V2）")}},
        {"an unreadable personal file counts as empty", {}, R"({"terms": [{"phrase": "GitLab"}]})", {"GitLab"}, {},
         true},
    };
    // Counts over all six runs, because the same recogniser serves every launch and its requests
    // add up. The last run therefore waits for the sixth start.
    std::size_t starts = 0;
    for (const Case& c : cases) {
        for (const bool knowledgeStore : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (knowledgeStore ? ", through the knowledge store" : ", from the file"));
            // The knowledge store takes the personal file in once, when it is first prepared: every run starts
            // with a new store and the files in place before the launch.
            if (shell.delegate) {
                recognizer->release();
                // The old delegate has to be gone before its database and dictionary files are
                // deleted below. The pump after it runs what is still waiting on the main queue.
                shell.delegate.reset();
                shell.pump();
            }
            std::filesystem::remove_all(VoiceQualityKnowledgeStore::defaultDatabaseURL(shell.environment).parent_path());
            std::filesystem::remove_all(VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(shell.environment));
            std::filesystem::remove_all(resources);
            std::filesystem::remove(personal);
            if (c.defaultDictionary) {
                std::filesystem::create_directories(resources);
                std::ofstream(resources / "DefaultDictionary.json") << *c.defaultDictionary;
            }
            if (!c.personalTerms.empty()) {
                // No personal terms means one of two things here. With a default dictionary in the
                // case, a broken personal file is written; without one, as in the first case,
                // neither file exists.
                VoicePersonalDictionaryStore::save(VoicePersonalDictionary(c.personalTerms, {}), personal);
            } else if (c.defaultDictionary) {
                std::filesystem::create_directories(personal.parent_path());
                std::ofstream(personal) << "{ not json";
            }
            shell.defaults->set(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), knowledgeStore);
            // The console keeps its lines from run to run, so the search below begins at this
            // count and does not find the error of an earlier run.
            const std::size_t errorsBefore = shell.console->errorLines().size();
            shell.launch();

            beginAndSettle();
            ASSERT_TRUE(recognizer->waitForStarts(++starts));
            shell.pump();
            // The wait was for this run's own start number, so the last request is the one made by
            // this launch.
            const ThreadedRecognizer::StartRequest request = recognizer->requests().back();
            EXPECT_EQ(phrases(request.dictionary), c.expected);
            // An empty dictionary has no first term to ask for its note.
            if (!c.expected.empty()) {
                EXPECT_EQ(request.dictionary.terms().front().note(), c.firstNote[knowledgeStore ? 1 : 0]);
            }
            ASSERT_TRUE(state().rewriteContextForCurrentSession);
            // The rewrite reads its dictionary from the session's context, so that copy has to
            // match what the recogniser was given.
            EXPECT_EQ(phrases(state().rewriteContextForCurrentSession->personalDictionary()), c.expected);
            const auto milestones = storedMilestones(delegate());
            ASSERT_FALSE(milestones.empty());
            EXPECT_EQ(milestones.front().status, "start_requested");
            // The whole map is compared, so the term count is the one entry allowed: "0" for the
            // first case, "3" for the second, "1" for the third.
            EXPECT_EQ(milestones.front().metadata,
                      (std::map<std::string, std::string>{{"dictionary_terms", std::to_string(c.expected.size())}}));
            // A file the store cannot take in leaves the dictation on the file's own reading.
            const std::vector<std::string> errors = shell.console->errorLines();
            const bool reported =
                std::any_of(errors.begin() + static_cast<std::ptrdiff_t>(errorsBefore), errors.end(),
                            [](const std::string& line) {
                                return line.starts_with("[Kestrova Quality] effective_dictionary_resolve: ");
                            });
            // Of the six runs one reports the error: the broken file with the store on. Read
            // straight from the file, the same contents count as empty without this message.
            EXPECT_EQ(reported, knowledgeStore && c.importFails);
        }
    }
}

TEST_F(DictationStart, PersonalDictionaryFilesAreNeverReadOnTheMainThread) {
    shell.defaults->set(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), false);
    const std::filesystem::path personal = VoicePersonalDictionaryStore::defaultFileURL(shell.environment);
    VoicePersonalDictionaryStore::save(
        VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 9, std::string("手动添加"))}, {}), personal);
    // Created on the test's own thread, which is also the main thread, so opens on the watching
    // thread are main thread opens. It comes after the save above to keep the test's own writing
    // out of the count.
    FileOpenWatch watching({"PersonalDictionary.json", "DefaultDictionary.json"});

    // Launch, a dictation's start and its final text, which hands the session's context to the rewrite.
    shell.launch();
    beginAndSettle();
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
    recognizer->sendFromRecognizerThread({VoiceRealtimeEvent::finalTranscript("今天天气很好")});
    // Waiting for the insertion takes the dictation through the rewrite, so a dictionary read at
    // that late step would be counted too.
    ASSERT_TRUE(shell.pumpUntil([&] { return state().didInsertCurrentSession; }));
    shell.pump();

    EXPECT_EQ(phrases(delegate().effectivePersonalDictionary()), std::vector<std::string>{"Kestrova"});
    // Shows that the files were opened while the watch was on. Without it, the zero below would
    // also hold if nothing had been read at all.
    EXPECT_GT(watching.opens(), 0);
    EXPECT_EQ(watching.opensOnWatchingThread(), 0);
}

TEST_F(DictationStart, ADictationStartedWhileTheDictionaryFileIsSlowWaitsOffTheMainThread) {
    shell.defaults->set(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), false);
    const std::filesystem::path personal = VoicePersonalDictionaryStore::defaultFileURL(shell.environment);
    VoicePersonalDictionaryStore::save(
        VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 9, std::string("手动添加"))}, {}), personal);
    shell.launch();
    // A disk that does not answer: the reads queued behind this wait.
    std::promise<void> release;
    // A shared future can be copied into the queued closure, which a plain future does not allow.
    std::shared_future<void> released = release.get_future().share();
    shell.pump();
    // Has to be off while the queue is blocked. A pump that waited for the store queues would not
    // come back, because the promise is kept further down on this same thread.
    shell.waitsForStoreQueues = false;
    // The start's dictionary read goes to this same queue and lines up behind the wait, so the
    // block has to be queued before the dictation begins.
    delegate().personalDictionaryQueue()->async([released] { released.wait(); });

    delegate().beginTranscription();
    bool turned = false;
    // Posted after the request, so it runs only if nothing the request did keeps the main thread
    // waiting.
    shell.mainQueue.post([&] { turned = true; });
    for (int turn = 0; turn < 20; ++turn) shell.pump();
    EXPECT_TRUE(turned) << "the main queue answers while the read waits";
    // After twenty turns the start is still pending and the recogniser has heard nothing: the
    // start waits for the dictionary and does not go ahead with an empty one.
    EXPECT_TRUE(state().beginSessionTask.has_value());
    EXPECT_TRUE(recognizer->requests().empty());

    release.set_value();
    shell.waitsForStoreQueues = true;
    ASSERT_TRUE(shell.pumpUntil([&] { return !state().beginSessionTask.has_value(); }));
    ASSERT_TRUE(recognizer->waitForStarts(1));
    EXPECT_EQ(phrases(recognizer->requests().back().dictionary), std::vector<std::string>{"Kestrova"});
    EXPECT_EQ(phrases(delegate().effectivePersonalDictionary()), std::vector<std::string>{"Kestrova"});
}

// Unlike a file with broken contents, this one is intact and merely cannot be opened. Its term
// must be missing from the dictation without the file being replaced, since the user's words are
// still in it.
TEST_F(DictationStart, APersonalDictionaryFileThatCannotBeReadLeavesTheDefaultTerms) {
    const std::filesystem::path resources = shell.folder / "resources";
    shell.environment["KESTROVA_RESOURCES_DIR"] = resources.string();
    std::filesystem::create_directories(resources);
    std::ofstream(resources / "DefaultDictionary.json") << R"({"terms": [{"phrase": "GitLab"}]})";
    shell.defaults->set(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), false);
    const std::filesystem::path personal = VoicePersonalDictionaryStore::defaultFileURL(shell.environment);
    VoicePersonalDictionaryStore::save(
        VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 9, std::string("手动添加"))}, {}), personal);
    // Read past the fault hook, which fails the program's own reads.
    const auto contents = [&] {
        // Binary mode and the stream buffer iterator keep every byte, line ends and spaces
        // included, so the later comparison is byte for byte.
        std::ifstream in(personal, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string stored = contents();

    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"an I/O error", EIO}, {"too many open files", EMFILE}};
    std::size_t starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook answers with an error number to make an operation fail and with 0 to let it
        // through. Only opening the personal file fails, so the default dictionary stays readable.
        // It is in place before the launch and lasts for one round.
        filesystem::ScopedFaultHook failing([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
            return operation == filesystem::FileOperation::open && path == personal ? c.error : 0;
        });
        if (shell.delegate) {
            recognizer->release();
            shell.delegate.reset();
            shell.pump();
        }
        shell.launch();
        beginAndSettle();
        ASSERT_TRUE(recognizer->waitForStarts(++starts));
        shell.pump();
        // "Kestrova" is absent and "GitLab" present, so the failed open costs the personal terms
        // and neither the defaults nor the start.
        EXPECT_EQ(phrases(recognizer->requests().back().dictionary), std::vector<std::string>{"GitLab"});
        EXPECT_EQ(phrases(delegate().effectivePersonalDictionary()), std::vector<std::string>{"GitLab"});
        EXPECT_EQ(contents(), stored) << "the file is left as it was";
    }
}

// Asks twice for each dictation at two different moments and expects everything to be counted
// once: overlay calls, routes and recogniser starts.
TEST_F(DictationStart, SecondBeginDuringTheStartLeavesNoTrace) {
    shell.launch();
    struct Case {
        const char* name;
        // Runs the start task up to the moment of the second request.
        std::function<void()> advance;
    };
    const Case cases[] = {
        {"before the start task runs", [] {}},
        {"while the field is read",
         [&] { ASSERT_TRUE(stepUntil([&] { return milestoneStatuses() == std::vector<std::string>{"start_requested"}; })); }},
    };
    std::size_t dictations = 0;
    for (const Case& c : cases) {
        delegate().beginTranscription();
        ++dictations;
        c.advance();
        // Taken just before the second request. An equal list afterwards means that the request
        // did not even switch or show the overlay again.
        const std::vector<std::string> callsBefore = panel->calls;
        delegate().beginTranscription();
        EXPECT_EQ(panel->calls, callsBefore) << c.name;

        ASSERT_TRUE(shell.pumpUntil([&] { return !state().beginSessionTask; })) << c.name;
        ASSERT_TRUE(recognizer->waitForStarts(dictations)) << c.name;
        shell.pump();
        EXPECT_EQ(routes("begin_transcription_requested").size(), dictations) << c.name;
        EXPECT_EQ(routes("transcription_service_start_requested").size(), dictations) << c.name;
    }
    // One more start queued by a second request would have reached the recogniser by now: starts run in order.
    beginAndSettle();
    ASSERT_TRUE(recognizer->waitForStarts(dictations + 1));
    shell.pump();
    // Two cases and this last dictation make three starts, although five requests were made.
    EXPECT_EQ(recognizer->requests().size(), dictations + 1);
}

// A reconnect restarts the recogniser as a start does: a dictation begun while it is still connecting (the
// recogniser reads idle until then) waits for it instead of starting a second session beside it.
TEST_F(DictationStart, AReconnectStillStartingHoldsBackTheNextDictationStart) {
    shell.launch();
    recognizer->keepRetryRequest(true);
    // A lost connection produces a status whose action is the reconnect. The test copies that
    // action out and calls it as a press on the status would.
    delegate().handleASRTransportFailure(VoiceRealtimeTransportFailure::connectionLost);
    ASSERT_FALSE(panel->statuses.empty());
    const std::function<void()> reconnect = panel->statuses.back().action;
    ASSERT_TRUE(reconnect);

    // Held before the reconnect is called, so that the retry stays in its connecting phase while
    // the next dictation is requested.
    recognizer->hold();
    reconnect();
    ASSERT_TRUE(shell.pumpUntil([&] { return state().isRetryingASRConnection; }));
    ASSERT_TRUE(recognizer->waitForRetries(1));
    beginAndSettle();
    // This wait is meant to run out: it gives a start that does not hold back the time to show up.
    // The same wait after the release has to succeed.
    EXPECT_FALSE(recognizer->waitForStarts(1, 1.0)) << "the dictation started beside the reconnect";

    recognizer->release();
    EXPECT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
}

// Escape while the recogniser is still starting off the main thread (it reads idle until it runs): the start that
// comes back is abandoned, and a start that failed meanwhile shows nothing over the "cancelled" status.
TEST_F(DictationStart, EscapeWhileTheRecogniserIsStillStartingAbandonsWhatTheStartBrings) {
    shell.launch();
    struct Case {
        const char* name;
        std::optional<std::string> startFailure;
    };
    const Case cases[] = {{"the start succeeds", std::nullopt}, {"the start fails", "the recogniser refused"}};
    int starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.startFailure) recognizer->failStarts(*c.startFailure);
        recognizer->hold();
        beginAndSettle();
        ++starts;
        // This counts starts that have reached the recogniser, while the wait after the release
        // counts starts that have returned. Escape is sent between the two, with the recogniser
        // held.
        ASSERT_TRUE(recognizer->waitForStarts(static_cast<std::size_t>(starts)));
        // Confirms the difficult moment: going by the recogniser's state alone, there would be
        // nothing for Escape to cancel.
        ASSERT_EQ(recognizer->state(), RealtimeTranscriptionState::idle);
        const int cancelsBefore = recognizer->cancels();

        delegate().cancelCurrentSessionFromEscape();
        ASSERT_FALSE(panel->statuses.empty()) << "Escape was ignored while the recogniser started";
        EXPECT_EQ(panel->statuses.back().message, zh(VoiceInterfaceStringKey::statusCancelled));
        const std::size_t statusesAtEscape = panel->statuses.size();

        recognizer->release();
        ASSERT_TRUE(recognizer->waitForReturnedStarts(starts));
        // The mark for the pending cancellation stays until the abandoned start has been dealt
        // with, so the checks below have to wait for it to go.
        ASSERT_TRUE(shell.pumpUntil([&] { return !state().pendingTranscriptionStartCancellation; }));
        shell.pump();
        EXPECT_EQ(recognizer->state(), RealtimeTranscriptionState::idle) << "the session started after Escape runs on";
        // Idle alone could also mean that the start never took effect. The higher count shows that
        // the recogniser was really told to cancel.
        EXPECT_GT(recognizer->cancels(), cancelsBefore);
        EXPECT_EQ(panel->statuses.size(), statusesAtEscape) << "a status was shown over the cancelled one";
    }
}

TEST_F(DictationStart, WithoutMicrophoneAccessShowsPreparingAndStartsNothing) {
    shell.launch();
    const CaptureAuthorizationStatus refused[] = {CaptureAuthorizationStatus::notDetermined,
                                                  CaptureAuthorizationStatus::denied,
                                                  CaptureAuthorizationStatus::restricted};
    // All three statuses have to give the same result, including the one where the user has not
    // been asked yet. Each round begins with an empty call list so that its calls can be compared
    // exactly.
    for (CaptureAuthorizationStatus status : refused) {
        const std::string name = "status " + std::to_string(static_cast<int>(status));
        microphone->setStatus(status);
        panel->calls.clear();
        beginAndSettle();
        // The permission request first ends the session it interrupts: the overlay is reset and the quality
        // session closes as cancelled.
        const std::vector<std::string> expected{"showPreparing", "setSessionOutputLanguage simplifiedChinese", "reset"};
        EXPECT_EQ(callsAfterSessionLanguage(panel->calls), expected) << name;
        EXPECT_FALSE(state().rewriteContextForCurrentSession) << name;
        EXPECT_TRUE(state().isCurrentSessionCancelled) << name;
        // The list covers the current session alone: every round sees its own "cancelled" and not
        // those of the rounds before.
        EXPECT_EQ(milestoneStatuses(), std::vector<std::string>{"cancelled"}) << name;
    }
    EXPECT_TRUE(routes("transcription_service_start_requested").empty());

    // Granted later: the next press starts afresh, and it is the only start the recogniser ever saw.
    microphone->setStatus(CaptureAuthorizationStatus::authorized);
    beginAndSettle();
    ASSERT_TRUE(recognizer->waitForStarts(1));
    shell.pump();
    // One request in total also covers the refused rounds above, as the recogniser's list is not
    // cleared between them.
    EXPECT_EQ(recognizer->requests().size(), 1u);
    EXPECT_EQ(routes("transcription_service_start_requested").size(), 1u);
}

TEST_F(DictationStart, OverlayIsResetAndShownAgainOnlyWhenItWasHidden) {
    shell.launch();
    struct Case {
        const char* name;
        bool visibleWhenTheTaskRuns;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"still visible", true, {}},
        {"hidden meanwhile", false, {"reset", "showOverlay"}},
    };
    for (const Case& c : cases) {
        panel->calls.clear();
        delegate().beginTranscription();
        // Set between the request, which shows the overlay at once, and the start task, which
        // looks at it later. This is how the overlay comes to be hidden in the meantime.
        panel->visible = c.visibleWhenTheTaskRuns;
        ASSERT_TRUE(shell.pumpUntil([&] { return !state().beginSessionTask; })) << c.name;
        EXPECT_EQ(callsAfterSessionLanguage(panel->calls), c.expected) << c.name;
    }
}

TEST_F(DictationStart, StartFailureShowsStartFailedAndTheSnapshotStillApplies) {
    shell.launch();
    recognizer->failStarts("the recogniser refused the session");
    // The browser's field holds the text that the last check of this test expects as the session's
    // draft.
    insertionDesktop.setFrontmostApplication(browserPID);

    delegate().beginTranscription();
    // Waits for both the status and the end of the task, so it does not matter which of them comes
    // first.
    ASSERT_TRUE(shell.pumpUntil([&] { return !panel->statuses.empty() && !state().beginSessionTask; }));

    ASSERT_EQ(panel->statuses.size(), 1u);
    EXPECT_EQ(panel->statuses[0].message, zh(VoiceInterfaceStringKey::statusStartFailed));
    EXPECT_TRUE(panel->statuses[0].isError);
    EXPECT_DOUBLE_EQ(panel->statuses[0].autoHideDelay, 1.4);
    EXPECT_FALSE(panel->statuses[0].anchorRect);
    // The error itself is the recogniser's to report.
    for (const std::vector<std::string>& lines : {shell.console->outputLines(), shell.console->errorLines()}) {
        for (const std::string& line : lines) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    }

    const auto milestones = storedMilestones(delegate());
    const auto failed = std::find_if(milestones.begin(), milestones.end(),
                                     [](const auto& milestone) { return milestone.status == "asr_start_failed"; });
    ASSERT_NE(failed, milestones.end());
    // The expected time is put into the form the store keeps, so that both sides of the comparison
    // have gone through the same conversion.
    EXPECT_EQ(failed->completedAt, asStoredInKnowledgeStore(shell.clock.now()));
    // The next check looks at the milestone before the failure, so the failure must not be the
    // first one.
    ASSERT_NE(failed, milestones.begin());
    EXPECT_EQ(failed->metadata, std::prev(failed)->metadata); // the failure added no metadata
    EXPECT_NE(std::find(milestoneStatuses().begin(), milestoneStatuses().end(), "context_ready"),
              milestoneStatuses().end());
    EXPECT_EQ(state().focusedDraftForCurrentSession, std::optional<std::string>("Dear team, the draft"));
}

TEST_F(DictationStart, FieldSnapshotDecidesTheDraftItsTrustAndTheContext) {
    shell.launch();
    struct Case {
        const char* name;
        std::int32_t front;
        std::optional<AXRange> selection;
        bool hasEditableSelection;
        std::optional<std::string> draft;
        std::optional<FocusedTextAccessMethod> method;
    };
    const Case cases[] = {
        // A browser field must match our own last write to be trusted; with no write yet it is the user's text.
        {"untrusted draft", browserPID, std::nullopt, false, "Dear team, the draft", FocusedTextAccessMethod::axValue},
        {"selected text is never a draft", editorPID, AXRange{0, 5}, true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        insertionDesktop.setFrontmostApplication(c.front);
        // The editor's field holds "Hello world", so this range selects "Hello". The user is then
        // replacing or editing that text, and the session notes an editable selection instead of a
        // draft.
        if (c.selection) insertionDesktop.setSelection(editorField, *c.selection);
        beginAndSettle();

        EXPECT_EQ(state().hasEditableSelectionForCurrentSession, c.hasEditableSelection) << c.name;
        EXPECT_EQ(state().focusedDraftForCurrentSession, c.draft) << c.name;
        EXPECT_EQ(state().focusedDraftReadMethodForCurrentSession, c.method) << c.name;
        EXPECT_FALSE(state().focusedDraftIsTrustedForCurrentSession) << c.name;
        // An untrusted draft is not one of our own writes, so it has no write generation to carry.
        EXPECT_FALSE(state().focusedDraftMutationGenerationForCurrentSession) << c.name;
        const std::optional<VoiceRewriteContext>& context = state().rewriteContextForCurrentSession;
        ASSERT_TRUE(context) << c.name;
        // The snapshot's context, under this quality session.
        EXPECT_EQ(context->sessionID(), state().qualitySessionIDForCurrentSession) << c.name;
        EXPECT_EQ(context->focusedElementRole(), std::optional<std::string>("AXTextArea")) << c.name;
        EXPECT_EQ(milestoneStatuses(), (std::vector<std::string>{"start_requested", "context_ready"})) << c.name;
        // The user's own text stays out of the prompts.
        if (c.draft) {
            EXPECT_FALSE(context->focusedTextPreview()) << c.name;
        }
    }
}

// Where the desktop's calls wait on the application, the text of our last write that stands in for a field that
// cannot be read is checked against the field (same element, same window, not emptied) off the main thread.
TEST_F(DictationStart, TheRecordedDraftIsCheckedAgainstTheFieldOffTheMainThread) {
    auto watching = std::make_shared<ThreadWatchingAccessibility>(insertionDesktop.accessibility());
    // The earlier hook is copied into the closure before the assignment replaces it. The new hook
    // can therefore run the simulated set-up first and then swap in the watched desktop. It has to
    // be installed before the launch.
    shell.configure = [this, watching, simulated = shell.configure](AppDelegate::Platform& platform) {
        simulated(platform);
        platform.insertionDesktop.emplace(withWaitingAccessibility(insertionDesktop.interfaces(), *watching));
    };
    shell.launch();
    // An application whose only field cannot be read.
    constexpr std::int32_t blindPID = 4300;
    insertionDesktop.addApplication({RunningApplication{blindPID, "com.example.Blind", "Blind", std::nullopt}});
    SimulatedDesktop::ElementSpec window;
    window.role = "AXWindow";
    window.title = "Blind.txt";
    window.frame = AXRect{{0, 0}, {800, 600}};
    const auto blindWindow = insertionDesktop.addWindow(blindPID, window);
    SimulatedDesktop::ElementSpec blind = field("Hello world");
    // Both ways of reading the field are closed, the value and the string for a range, so the text
    // can come from nowhere but the remembered draft.
    blind.valueReadable = false;
    blind.answersStringForRange = false;
    insertionDesktop.setFocusedWindow(blindPID, blindWindow);
    insertionDesktop.setFocusedElement(blindPID, insertionDesktop.addElement(blindWindow, blind));
    insertionDesktop.setFrontmostApplication(blindPID);
    delegate().rememberTrustedFocusedDraft("Hello world", insertionDesktop.application(blindPID));
    // The field's signature is added to the record some time after the call. Without it the later
    // check would have nothing to compare the field with.
    ASSERT_TRUE(shell.pumpUntil([&] {
        return state().latestTrustedFocusedDraftRecord->focusedElementSignature.has_value();
    }));
    // Remembering the draft made calls of its own; the counts below are for the dictation's start
    // alone.
    watching->reset();

    beginAndSettle();
    EXPECT_EQ(state().focusedDraftForCurrentSession, std::optional<std::string>("Hello world"));
    // This method shows that the text came from our own record and was not read from the field.
    EXPECT_EQ(state().focusedDraftReadMethodForCurrentSession, FocusedTextAccessMethod::sessionAccumulator);
    EXPECT_TRUE(state().focusedDraftIsTrustedForCurrentSession);
    EXPECT_EQ(watching->mainThreadCalls, 0);
    // Shows that the field was really asked. No calls on the main thread would prove little if the
    // check had been skipped.
    EXPECT_GT(watching->otherThreadCalls, 0);
}

TEST_F(DictationStart, CancelDuringTheFieldSnapshotDropsIt) {
    shell.launch();
    insertionDesktop.setFrontmostApplication(browserPID);
    struct Case {
        const char* name;
        std::function<void()> cancel;
    };
    // Three different ways to end a start, all used at the same point: the request is recorded and
    // the field is not yet read. Quitting comes last because the cases share one launch.
    const Case cases[] = {
        {"Escape marks the session cancelled", [&] { state().isCurrentSessionCancelled = true; }},
        {"the start task is cancelled", [&] { state().beginSessionTask->cancel(); }},
        {"quitting", [&] { delegate().quit(); }},
    };
    for (const Case& c : cases) {
        delegate().beginTranscription();
        ASSERT_TRUE(stepUntil([&] { return milestoneStatuses() == std::vector<std::string>{"start_requested"}; }))
            << c.name;
        // A copy of the handle, because the state drops its own when the start ends and the test
        // still has to ask whether the task has finished.
        const TaskHandle startTask = *state().beginSessionTask;
        c.cancel();
        ASSERT_TRUE(shell.pumpUntil([&] { return startTask.isFinished(); })) << c.name;

        EXPECT_FALSE(state().beginSessionTask) << c.name;
        EXPECT_FALSE(state().focusedDraftForCurrentSession) << c.name;
        EXPECT_FALSE(state().focusedDraftReadMethodForCurrentSession) << c.name;
        ASSERT_TRUE(state().rewriteContextForCurrentSession) << c.name;
        // The context made before the snapshot stays, but without the field's role. A snapshot
        // that is applied would have brought "AXTextArea".
        EXPECT_FALSE(state().rewriteContextForCurrentSession->focusedElementRole()) << c.name;
        EXPECT_EQ(milestoneStatuses(), std::vector<std::string>{"start_requested"}) << c.name;
    }
}

TEST_F(DictationStart, SupersededStartChangesNothingOfTheNewerSession) {
    shell.launch();
    insertionDesktop.setFrontmostApplication(browserPID);
    delegate().beginTranscription();
    ASSERT_TRUE(stepUntil([&] { return milestoneStatuses() == std::vector<std::string>{"start_requested"}; }));
    const TaskHandle older = *state().beginSessionTask;

    // The older session is abandoned and a new dictation begins in another application before its snapshot is back.
    delegate().resetCurrentSessionState();
    insertionDesktop.setFrontmostApplication(editorPID);
    delegate().beginTranscription();
    ASSERT_TRUE(state().beginSessionTask);
    const TaskHandle newer = *state().beginSessionTask;

    ASSERT_TRUE(stepUntil([&] { return older.isFinished(); }));
    // The older task ended first (its snapshot was read first); the newer start keeps its guard.
    ASSERT_FALSE(newer.isFinished());
    EXPECT_TRUE(state().beginSessionTask);
    // A third request while the newer start is under way. The count stays at two, the older and
    // the newer, so the end of the older task did not open the way for another start.
    delegate().beginTranscription();
    EXPECT_EQ(routes("begin_transcription_requested").size(), 2u);

    ASSERT_TRUE(shell.pumpUntil([&] { return newer.isFinished(); }));
    EXPECT_FALSE(state().beginSessionTask);
    ASSERT_TRUE(state().targetApplicationForCurrentSession);
    EXPECT_EQ(state().targetApplicationForCurrentSession->processIdentifier, editorPID);
    // The editor's text. The older task was reading the browser, whose "Dear team, the draft"
    // would stand here if its late result had been applied.
    EXPECT_EQ(state().focusedDraftForCurrentSession, std::optional<std::string>("Hello world"));
    ASSERT_TRUE(state().rewriteContextForCurrentSession);
    EXPECT_EQ(state().rewriteContextForCurrentSession->sourceApplicationName(), std::optional<std::string>("Text Editor"));
    EXPECT_EQ(state().rewriteContextForCurrentSession->sessionID(), state().qualitySessionIDForCurrentSession);
    EXPECT_EQ(milestoneStatuses(), (std::vector<std::string>{"start_requested", "context_ready"}));
}

TEST_F(DictationStart, StartTaskThatOutlivesTheDelegateTouchesNothing) {
    shell.launch();
    insertionDesktop.setFrontmostApplication(browserPID);
    delegate().beginTranscription();
    ASSERT_TRUE(stepUntil([&] { return milestoneStatuses() == std::vector<std::string>{"start_requested"}; }));
    // The copy outlives the delegate and is the one thing left to ask about the task after the
    // reset.
    const TaskHandle startTask = *state().beginSessionTask;

    // The application goes while the field is read; the main loop runs on (the sanitizer sees any late access).
    shell.delegate.reset();
    // The task has to reach its end by itself, with no delegate to return to, and must not stay
    // waiting for one.
    ASSERT_TRUE(shell.pumpUntil([&] { return startTask.isFinished(); }));
}

} // namespace
} // namespace kestrova::testing
