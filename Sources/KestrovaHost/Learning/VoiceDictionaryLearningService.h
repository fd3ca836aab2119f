// The learning judge: asks the rewrite's chat-completion model whether the text a user typed over dictated output is
// a term for the personal dictionary. `review` gives the knowledge store a verdict; `learn` is the older direct-save
// path, which writes an accepted term (and a correction to it) into PersonalDictionary.json through the
// dictionary's own process and file lock. Neither ever fails: errors become a pending verdict or no result.
//
// Nothing is sent unless the configured base URL is https, or http to a loopback address: the request carries the
// API key. Both calls block the calling thread for the exchange; run them off the main thread (`queue()`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Network/HTTPClient.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

struct VoiceDictionaryLearningResult {
    std::string term;
    std::optional<std::string> alias;
    bool wasInserted = false;
    bool operator==(const VoiceDictionaryLearningResult&) const = default;
};

// The model's own answer.
struct DictionaryLearningJudgment {
    bool shouldSave = false;
    std::optional<std::string> term;
    std::optional<std::string> category;
    double confidence = 0;
    std::optional<std::string> reason;
};

class VoiceDictionaryLearningService {
public:
    using ConfigurationLoader = std::function<DeepSeekFinalRewriteConfiguration()>;

    // The rewrite's endpoint with a time-out of at least 12 s and 180 output tokens.
    static ConfigurationLoader defaultConfigurationLoader(Environment environment = processEnvironment());

    VoiceDictionaryLearningService(std::shared_ptr<HTTPClient> session, ConfigurationLoader configurationLoader,
                                   std::filesystem::path dictionaryFileURL);

    VoiceLearningReview review(const VoiceDictionaryCorrectionCandidate& candidate) const;
    std::optional<VoiceDictionaryLearningResult> learn(const VoiceDictionaryCorrectionCandidate& candidate) const;

    // A serial queue for running the blocking calls off the main thread.
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    static const std::string& systemPrompt();
    static std::string userPrompt(const VoiceDictionaryCorrectionCandidate& candidate);
    // From the first "{" through the last "}", else the trimmed text.
    static std::string extractJSONObject(std::string_view text);
    // The trimmed term when it is at most 64 characters and a valid dictionary term.
    static std::optional<std::string> normalizedTerm(std::string_view term);

    // Throws on any failure (configuration, key, URL, transport, status, decoding).
    DictionaryLearningJudgment judge(const VoiceDictionaryCorrectionCandidate& candidate) const;

private:
    std::optional<VoiceDictionaryLearningResult> save(const std::string& term, const std::string& observedText,
                                                      const std::string& note, double confidence,
                                                      const std::string& contextKey) const;

    std::shared_ptr<HTTPClient> session_;
    ConfigurationLoader configurationLoader_;
    std::filesystem::path dictionaryFileURL_;
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace kestrova
