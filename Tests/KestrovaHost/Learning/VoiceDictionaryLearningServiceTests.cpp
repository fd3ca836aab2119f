/*
 * Drives the dictionary learning service against a loopback chat server whose queued replies play
 * the judge, and checks the verdict, the request and what ends up in the dictionary file. The
 * fixture ties these together: its service posts to the server's address and saves into a file in
 * the fixture's temporary directory. A reply must be queued before the call that consumes it, and
 * review and learn each make their own request. Cases that must send nothing use a counting client
 * instead, and the last case lets a forked child write the same file while the service learns.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaHost/Learning/VoiceDictionaryLearningService.h"
#include "Support/ForkedChildren.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;

// Tests vary the pair only. The sentences and the context are fixed, and the request test compares
// the prompt with the ASR sentence literally, so changing it here breaks that test.
VoiceDictionaryCorrectionCandidate candidate(std::string incorrect = "kestral", std::string corrected = "Kestrel") {
    VoiceDictionaryCorrectionCandidate c;
    c.incorrectText = std::move(incorrect);
    c.correctedText = std::move(corrected);
    c.originalASRText = "the kestral flies";
    c.rewrittenText = "The kestral flies.";
    c.contextSummary = "app=Editor";
    c.contextKey = "bundle:com.example.editor";
    return c;
}

// GoogleTest builds a new fixture for each test, so no dictionary file or queued reply carries
// over from one test to the next.
class JudgeTest : public ::testing::Test {
protected:
    DeepSeekFinalRewriteConfiguration configuration(DeepSeekThinkingMode thinking = DeepSeekThinkingMode::omitted,
                                                    std::string key = "sk-test") const {
        // The request test finds 180 again as max_tokens. The final 0.7 must not show up as the
        // temperature, which that test expects to be 0.
        return DeepSeekFinalRewriteConfiguration("deepseek", DeepSeekCredentials(key), *URL::parse(server_.baseURL("/v1")),
                                                 "judge-model", 5, 180, thinking, 0.7);
    }
    VoiceDictionaryLearningService service(DeepSeekThinkingMode thinking = DeepSeekThinkingMode::omitted,
                                           std::string key = "sk-test") const {
        const auto config = configuration(thinking, key);
        // The lambda holds its own copy of config, so the service stays usable after this function
        // has returned.
        return VoiceDictionaryLearningService(sharedHTTPClient(), [config] { return config; }, dictionary());
    }
    fs::path dictionary() const { return directory_.path() / "PersonalDictionary.json"; }

    TemporaryDirectory directory_;
    LoopbackChatCompletionServer server_;
};

TEST_F(JudgeTest, VerdictsAndLegacyAcceptanceFromTheAnswer) {
    struct Case {
        const char* name;
        ChatReply reply;
        VoiceDictionaryCorrectionCandidate input;
        // The state and confidence are what review must return, learnedTerm what learn must return
        // for the same reply. They can disagree: review approves at 0.449, where learn saves
        // nothing, and review rejects a term that is only part of the corrected text, which learn
        // still saves.
        VoiceLearningReviewState state;
        double confidence;
        std::optional<std::string> learnedTerm;
    };
    using S = VoiceLearningReviewState;
    // Confidence is clamped to the range 0 to 1, so 1.7 becomes 1.0 and -0.2 becomes 0. Learn
    // accepts from 0.45 upwards. An answer that cannot be read gives pending with confidence 0,
    // never a rejection. The 401 row carries a valid verdict in its body to show that the status
    // alone rules it out.
    const std::vector<Case> cases = {
        {"fenced JSON after a sentence",
         ChatReply::text("Sure.\n```json\n{\"shouldSave\":true,\"term\":\"Kestrel\",\"confidence\":0.9}\n```"),
         candidate(), S::approved, 0.9, "Kestrel"},
        {"no brace at all", ChatReply::text("yes, save it"), candidate(), S::pending, 0, std::nullopt},
        {"no term uses the corrected text", ChatReply::text(R"({"shouldSave":true,"confidence":0.9})"), candidate(),
         S::approved, 0.9, "Kestrel"},
        {"other letter case", ChatReply::text(R"({"shouldSave":true,"term":"KESTREL","confidence":0.8})"), candidate(),
         S::approved, 0.8, "KESTREL"},
        {"part of the corrected text",
         ChatReply::text(R"({"shouldSave":true,"term":"Kestrel","confidence":0.8})"), candidate("kestral app", "open Kestrel"),
         S::rejected, 0.8, "Kestrel"},
        {"judge says no", ChatReply::text(R"({"shouldSave":false,"confidence":0.99,"reason":"common word"})"),
         candidate(), S::rejected, 0.99, std::nullopt},
        {"confidence above one", ChatReply::text(R"({"shouldSave":true,"confidence":1.7})"), candidate(), S::approved,
         1.0, "Kestrel"},
        {"negative confidence", ChatReply::text(R"({"shouldSave":true,"confidence":-0.2})"), candidate(), S::approved, 0,
         std::nullopt},
        {"0.45 is accepted", ChatReply::text(R"({"shouldSave":true,"confidence":0.45})"), candidate(), S::approved, 0.45,
         "Kestrel"},
        {"0.449 is not", ChatReply::text(R"({"shouldSave":true,"confidence":0.449})"), candidate(), S::approved, 0.449,
         std::nullopt},
        {"term of 65 characters", ChatReply::text(R"({"shouldSave":true,"term":")" + std::string(65, 'K') + R"(","confidence":0.9})"),
         candidate(), S::rejected, 0.9, std::nullopt},
        {"status 401", ChatReply::error(401, R"({"shouldSave":true,"confidence":1})"), candidate(), S::pending, 0,
         std::nullopt},
        {"malformed body", ChatReply::malformed(), candidate(), S::pending, 0, std::nullopt},
        {"no choices", ChatReply::error(200, R"({"choices":[]})"), candidate(), S::pending, 0, std::nullopt},
        {"dropped connection", ChatReply::dropped(), candidate(), S::pending, 0, std::nullopt},
    };
    const auto judge = service();
    for (const Case& c : cases) {
        // Without this, a term learned by an earlier row would still be stored, and learn reports
        // the stored form: the KESTREL row would get Kestrel back.
        fs::remove(dictionary());
        server_.enqueue(c.reply);
        const auto review = judge.review(c.input);
        EXPECT_EQ(review.state, c.state) << c.name;
        EXPECT_DOUBLE_EQ(review.confidence, c.confidence) << c.name;
        // Review has used up the first reply, so learn needs a second copy for its own request.
        server_.enqueue(c.reply);
        const auto learned = judge.learn(c.input);
        EXPECT_EQ(learned ? std::optional(learned->term) : std::nullopt, c.learnedTerm) << c.name;
    }
}

TEST_F(JudgeTest, TheRequestCarriesTheJudgePromptsAndSettings) {
    // One request is sent for each mode in this order, so requests[0], [1] and [2] below belong to
    // omitted, disabled and enabled.
    for (const auto& [mode, thinking] : {std::pair{DeepSeekThinkingMode::omitted, nlohmann::json()},
                                         std::pair{DeepSeekThinkingMode::disabled, nlohmann::json{{"type", "disabled"}}},
                                         std::pair{DeepSeekThinkingMode::enabled, nlohmann::json{{"type", "enabled"}}}}) {
        server_.enqueue(ChatReply::text(R"({"shouldSave":true,"confidence":0.9})"));
        service(mode).review(candidate());
    }
    const auto requests = server_.requests();
    // Fatal on a mismatch, because the indexing below would otherwise run past the end.
    ASSERT_EQ(requests.size(), 3u);
    const auto& first = requests.front();
    EXPECT_EQ(first.http.target, "/v1/chat/completions");
    EXPECT_EQ(first.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.body.at("model"), "judge-model");
    EXPECT_EQ(first.body.at("stream"), false);
    EXPECT_EQ(first.body.at("temperature"), 0);
    EXPECT_EQ(first.body.at("max_tokens"), 180);
    // Omitted means that the key is absent from the body, not present with a null value.
    EXPECT_FALSE(first.body.contains("thinking"));
    EXPECT_EQ(requests[1].body.at("thinking"), (nlohmann::json{{"type", "disabled"}}));
    EXPECT_EQ(requests[2].body.at("thinking"), (nlohmann::json{{"type", "enabled"}}));
    EXPECT_EQ(first.systemPrompt(), VoiceDictionaryLearningService::systemPrompt());
    // Pins the order of the sections, the full-width colons and the blank lines between them. The
    // ending checked below is the last part of the answer template that the judge is asked to fill
    // in.
    EXPECT_TRUE(first.userPrompt().starts_with("修改：\nA：kestral\nB：Kestrel\n\n原始 ASR：\nthe kestral flies\n\n"))
        << first.userPrompt();
    EXPECT_TRUE(first.userPrompt().ends_with(R"("confidence":0.0,"reason":"一句话原因"})"));
}

// Counts exchanges without sending anything.
class CountingHTTPClient final : public HTTPClient {
public:
    // Completes at once with a refused connection, so a caller that waits for the completion gets
    // an answer instead of hanging. The count then reveals that it got this far.
    void start(HTTPRequest, HTTPCompletion completion, std::shared_ptr<HTTPCancellation>) override {
        ++starts;
        completion(URLError(URLError::Code::cannotConnectToHost, "refused"));
    }
    int starts = 0;
};

TEST_F(JudgeTest, NothingIsSentWithoutAKeyOrToAPlainRemoteAddress) {
    const auto client = std::make_shared<CountingHTTPClient>();
    // A key is present here, so the plain http address of a remote host is the only reason left to
    // send nothing.
    const auto remote = DeepSeekFinalRewriteConfiguration("deepseek", DeepSeekCredentials("sk-test"),
                                                          *URL::parse("http://judge.example.com/v1"), "m", 5, 180,
                                                          DeepSeekThinkingMode::omitted, std::nullopt);
    const VoiceDictionaryLearningService plain(client, [remote] { return remote; }, dictionary());
    EXPECT_EQ(plain.review(candidate()), VoiceLearningReview(VoiceLearningReviewState::pending, 0));
    EXPECT_FALSE(plain.learn(candidate()));
    const auto keyless = configuration(DeepSeekThinkingMode::omitted, "");
    const VoiceDictionaryLearningService noKey(client, [keyless] { return keyless; }, dictionary());
    EXPECT_EQ(noKey.review(candidate()).state, VoiceLearningReviewState::pending);
    // The configuration callback itself throws. Learn has to turn that into an empty result rather
    // than pass the exception on.
    const VoiceDictionaryLearningService failing(
        client, []() -> DeepSeekFinalRewriteConfiguration { throw std::runtime_error("no file"); }, dictionary());
    EXPECT_FALSE(failing.learn(candidate()));
    // The three services share this client, so a single zero covers them all.
    EXPECT_EQ(client->starts, 0);
}

TEST_F(JudgeTest, LegacySaveWritesTheTermAndACorrection) {
    const auto judge = service();
    server_.enqueue(ChatReply::text(R"({"shouldSave":true,"term":"Kestrel","category":"product_name","confidence":0.8,"reason":"brand"})"));
    const auto first = judge.learn(candidate());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->wasInserted);
    auto stored = VoicePersonalDictionaryStore::load(dictionary());
    ASSERT_EQ(stored.terms().size(), 1u);
    // The note joins the judge's category and reason with a full-width colon.
    EXPECT_EQ(stored.terms().front().note(), "product_name：brand");
    EXPECT_EQ(stored.terms().front().weight(), 8);
    ASSERT_EQ(stored.corrections().size(), 1u);
    EXPECT_EQ(stored.corrections().front().observedText(), "kestral");
    EXPECT_DOUBLE_EQ(stored.corrections().front().confidence(), 0.8);

    // The dictionary already holds the term in another case: the stored form is reported, not inserted.
    server_.enqueue(ChatReply::text(R"({"shouldSave":true,"term":"KESTREL","confidence":0.8})"));
    // Apart from letter case and outer spaces the two texts are the same, and the number of
    // corrections must stay at one.
    const auto second = judge.learn(candidate(" kestrel ", "KESTREL"));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->wasInserted);
    stored = VoicePersonalDictionaryStore::load(dictionary());
    ASSERT_EQ(stored.terms().size(), 1u);
    EXPECT_EQ(second->term, stored.terms().front().phrase());
    EXPECT_EQ(VoicePersonalDictionaryStore::load(dictionary()).corrections().size(), 1u);
}

TEST_F(JudgeTest, LearnedTermsAndAnotherProcessWritingTheDictionaryLoseNothing) {
    constexpr int learned = 8;
    constexpr int written = 40;
    for (int index = 0; index < learned; ++index) {
        server_.enqueue(ChatReply::text(R"({"shouldSave":true,"confidence":0.9})"));
    }
    // The other writer starts first, so it inherits no lock that a thread of this process holds.
    const pid_t child = ::fork();
    // The child must never return into the test body, where it would run the parent's assertions
    // and the fixture's teardown a second time. It therefore turns an exception into code 99 and
    // leaves through _exit, which runs no destructors.
    if (child == 0) {
        int code = 0;
        try {
            for (int index = 0; index < written; ++index) {
                VoicePersonalDictionaryStore::upsert(
                    VoicePersonalDictionaryTerm("Falcon" + std::to_string(index), 8, std::string("手动添加")),
                    dictionary());
            }
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    ASSERT_GT(child, 0);
    const auto judge = service();
    int saved = 0;
    for (int index = 0; index < learned; ++index) {
        const std::string term = "Kestrel" + std::to_string(index);
        // Each index gives a new phrase, Kestrel0 to Kestrel7, so a lost save cannot hide behind a
        // duplicate.
        if (judge.learn(candidate("kestral" + std::to_string(index), term))) ++saved;
    }
    int status = 0;
    // The dictionary may be loaded only after the child has ended, or its last terms could still
    // be missing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(exitStatusOf(status), 0);
    EXPECT_EQ(saved, learned);

    const auto stored = VoicePersonalDictionaryStore::load(dictionary());
    std::set<std::string> phrases;
    for (const auto& term : stored.terms()) phrases.insert(term.phrase());
    // 8 learned and 40 written terms make 48 distinct phrases. If one process saved over a state
    // it had read before the other's write, the set would be smaller.
    EXPECT_EQ(phrases.size(), static_cast<std::size_t>(learned + written));
    for (int index = 0; index < learned; ++index) EXPECT_TRUE(phrases.contains("Kestrel" + std::to_string(index)));
    for (int index = 0; index < written; ++index) EXPECT_TRUE(phrases.contains("Falcon" + std::to_string(index)));
    // The child adds terms without corrections, so the corrections come from the learned pairs
    // alone.
    EXPECT_EQ(stored.corrections().size(), static_cast<std::size_t>(learned));
}

} // namespace
} // namespace kestrova::testing
