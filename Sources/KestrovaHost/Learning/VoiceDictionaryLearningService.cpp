/*
 * Puts a user's correction of dictated text to a chat-completion model and turns its JSON answer
 * into a verdict or a dictionary entry. Both review and learn go through judge, which loads the
 * configuration, checks key and URL, posts the two prompts and decodes the reply. What judge
 * throws ends in these two callers. From there review only reports, while learn filters the answer
 * and hands it to save, which writes to the dictionary file.
 */
#include "KestrovaHost/Learning/VoiceDictionaryLearningService.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

using JSONValue = nlohmann::json;

// Applied twice: by the default loader, and again in judge for a loader that sets a shorter time.
constexpr double kMinimumTimeoutSeconds = 12;
constexpr std::int64_t kMaximumOutputTokens = 180;
// Only learn applies this threshold, and 0.45 itself passes; review hands the confidence on
// without judging by it.
constexpr double kLegacyAcceptance = 0.45;
// Counted in graphemes, not bytes: 64 Chinese characters pass although they take 192 bytes in
// UTF-8.
constexpr std::size_t kMaximumTermCharacters = 64;

// A missing key and an explicit null both mean "not given", so the callers' fallbacks apply to
// either.
std::optional<std::string> optionalString(const JSONValue& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return std::nullopt;
    return member->get<std::string>(); // another type is a decoding error
}

// shouldSave and confidence are required: at() throws when one is missing or when the text is no
// JSON object. The other three fields may be absent.
DictionaryLearningJudgment decodeJudgment(const std::string& text) {
    const JSONValue object = JSONValue::parse(text);
    DictionaryLearningJudgment judgment;
    judgment.shouldSave = object.at("shouldSave").get<bool>();
    const JSONValue& confidence = object.at("confidence");
    // A quoted "0.9" is refused here, while the integer 1 is accepted and read as 1.0.
    if (!confidence.is_number()) throw JSONValue::type_error::create(302, "confidence is no number", &confidence);
    judgment.confidence = confidence.get<double>();
    judgment.term = optionalString(object, "term");
    judgment.category = optionalString(object, "category");
    judgment.reason = optionalString(object, "reason");
    return judgment;
}

// Brings the model's number into 0 to 1: -0.2 gives 0 and 1.7 gives 1. NaN needs its own test
// because it compares false with both bounds and would pass through unchanged.
double clampedConfidence(double confidence) {
    if (std::isnan(confidence) || confidence < 0) return 0;
    return confidence > 1 ? 1 : confidence;
}

} // namespace

VoiceDictionaryLearningService::ConfigurationLoader VoiceDictionaryLearningService::defaultConfigurationLoader(
    Environment environment) {
    // The loader owns its copy of the environment and loads the configuration on each call, not
    // when it is created.
    return [environment = std::move(environment)] {
        DeepSeekFinalRewriteConfiguration configuration = DeepSeekCredentialStore::loadConfiguration(
            environment, DeepSeekCredentialStore::defaultFileURL(environment),
            DeepSeekCredentialStore::defaultBundledFileURL(environment));
        // Raises short time-outs only: 8 becomes 12, 30 stays 30. The token limit below is
        // overwritten whatever was configured.
        if (configuration.timeoutSeconds <= kMinimumTimeoutSeconds) configuration.timeoutSeconds = kMinimumTimeoutSeconds;
        configuration.maxOutputTokens = kMaximumOutputTokens;
        return configuration;
    };
}

VoiceDictionaryLearningService::VoiceDictionaryLearningService(std::shared_ptr<HTTPClient> session,
                                                               ConfigurationLoader configurationLoader,
                                                               std::filesystem::path dictionaryFileURL)
    : session_(std::move(session)),
      configurationLoader_(std::move(configurationLoader)),
      dictionaryFileURL_(std::move(dictionaryFileURL)),
      queue_(std::make_shared<SerialQueue>("Kestrova.VoiceDictionaryLearningService")) {}

// Built once on the first call, so the returned reference stays valid. The prompt speaks of A and
// B, the labels userPrompt gives to the incorrect and the corrected text; change them together.
const std::string& VoiceDictionaryLearningService::systemPrompt() {
    static const std::string prompt =
        "你是语音输入个人词典学习判断器。用户把 Kestrova 输出中的 A 改成 B 后，你判断 B 是否应该进入个人词典。\n"
        "只保存 B 中真正应该作为热词的“词或短词组”，例如人名、产品名、项目名、品牌名、公司名、模型名、技术术语、文件名、特殊拼写或固定大小写。\n"
        "如果 ASR 把短技术词误听成普通中文短语，例如把 HTML 误听成“是那只天猫”，只要用户改回的是明确技术词，可以保存改正后的技术词 HTML。\n"
        "不保存：标点、语序、普通润色、普通同义改写、整句重写、普通句子片段、用户指令、常见普通词。\n"
        "term 必须只包含应该保存的词或短词组，不要返回整句，不要返回 A，不要返回别名或错误读音。\n"
        "只返回 JSON，不要解释。";
    return prompt;
}

// The closing sample object shows the model the reply's shape. Its keys must match those
// decodeJudgment reads, or a good answer fails to decode.
std::string VoiceDictionaryLearningService::userPrompt(const VoiceDictionaryCorrectionCandidate& candidate) {
    return "修改：\nA：" + candidate.incorrectText + "\nB：" + candidate.correctedText + "\n\n原始 ASR：\n" +
           candidate.originalASRText + "\n\nKestrova 改写：\n" + candidate.rewrittenText + "\n\n上下文摘要：\n" +
           candidate.contextSummary +
           "\n\n返回 JSON：\n"
           R"({"shouldSave":true,"term":"B 中应保存的词","category":"product_name/person_name/project_name/company_name/model_name/technical_term/file_name/other","confidence":0.0,"reason":"一句话原因"})";
}

// Cuts away prose or code fences around the object: "Sure: {"a":1} done" gives {"a":1}.
std::string VoiceDictionaryLearningService::extractJSONObject(std::string_view input) {
    const std::string trimmed = text::trimmed(input);
    const auto open = trimmed.find('{');
    const auto close = trimmed.rfind('}');
    // With "} {" the last closing brace comes before the first opening one, and the unsigned
    // length would wrap around. Such text is returned whole and left for the parser to refuse.
    if (open != std::string::npos && close != std::string::npos && close >= open) {
        return trimmed.substr(open, close - open + 1);
    }
    return trimmed;
}

// Trims before measuring, so blanks around a term neither count towards the limit nor reach the
// dictionary.
std::optional<std::string> VoiceDictionaryLearningService::normalizedTerm(std::string_view term) {
    const std::string trimmed = text::trimmed(term);
    if (trimmed.empty() || text::graphemeCount(trimmed) > kMaximumTermCharacters ||
        !VoiceDictionaryLearningPolicy::isValidDictionaryTerm(trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

DictionaryLearningJudgment VoiceDictionaryLearningService::judge(const VoiceDictionaryCorrectionCandidate& candidate) const {
    const DeepSeekFinalRewriteConfiguration configuration = configurationLoader_();
    if (configuration.credentials.apiKey().empty()) throw DeepSeekFinalRewriteError::missingAPIKey();
    const URL url = configuration.chatCompletionsURL();
    // The request carries the API key: never in the clear to another machine.
    if (!url.isSecureOrLoopback()) throw DeepSeekFinalRewriteError::invalidResponse();

    // The reply is parsed as one JSON document, hence no streaming; temperature 0 keeps verdicts
    // on the same correction as steady as the model allows.
    JSONValue body{{"model", configuration.model},
              {"messages", JSONValue::array({JSONValue{{"role", "system"}, {"content", systemPrompt()}},
                                        JSONValue{{"role", "user"}, {"content", userPrompt(candidate)}}})},
              {"stream", false},
              {"temperature", 0},
              {"max_tokens", configuration.maxOutputTokens}};
    // When the mode is neither of these two, the request carries no "thinking" field at all.
    if (configuration.thinkingMode == DeepSeekThinkingMode::enabled) body["thinking"] = JSONValue{{"type", "enabled"}};
    if (configuration.thinkingMode == DeepSeekThinkingMode::disabled) body["thinking"] = JSONValue{{"type", "disabled"}};

    HTTPRequest request(url);
    request.method = "POST";
    request.timeoutSeconds = std::max(configuration.timeoutSeconds, kMinimumTimeoutSeconds);
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + configuration.credentials.apiKey()}};
    request.body = kestrova::json::compact(body);
    const HTTPResponse response = session_->sendAndWait(std::move(request));
    if (!response.isSuccess()) throw DeepSeekFinalRewriteError::invalidResponse();

    const JSONValue answer = JSONValue::parse(response.body);
    const JSONValue& choices = answer.at("choices");
    // Tested before empty(), which is also true for null: a null "choices" is a decoding error, an
    // empty array an invalid response.
    if (!choices.is_array()) throw JSONValue::type_error::create(302, "choices is no array", &choices);
    if (choices.empty()) throw DeepSeekFinalRewriteError::invalidResponse();
    // The content is itself JSON in a string, so the answer is parsed twice: first the transport's
    // envelope, then the judgment inside it.
    const std::string content = choices.at(0).at("message").at("content").get<std::string>();
    return decodeJudgment(extractJSONObject(content));
}

VoiceLearningReview VoiceDictionaryLearningService::review(const VoiceDictionaryCorrectionCandidate& candidate) const {
    DictionaryLearningJudgment judgment;
    try {
        judgment = judge(candidate);
    } catch (...) {
        return VoiceLearningReview(VoiceLearningReviewState::pending, 0);
    }
    // Only an absent or null term falls back to the corrected text; an empty one yields no term
    // and so a rejection.
    const auto term = normalizedTerm(judgment.term.value_or(candidate.correctedText));
    // The model must confirm the whole correction, apart from case. If the user typed "用 HTML 写"
    // and the model names "HTML", the verdict is rejected. A low confidence does not prevent
    // approval.
    const bool approved = judgment.shouldSave && term && text::equalsIgnoringCase(*term, candidate.correctedText);
    return VoiceLearningReview(approved ? VoiceLearningReviewState::approved : VoiceLearningReviewState::rejected,
                               clampedConfidence(judgment.confidence));
}

std::optional<VoiceDictionaryLearningResult> VoiceDictionaryLearningService::learn(
    const VoiceDictionaryCorrectionCandidate& candidate) const {
    DictionaryLearningJudgment judgment;
    try {
        judgment = judge(candidate);
    } catch (...) {
        return std::nullopt;
    }
    // NaN is tested separately because NaN < 0.45 is false and would be accepted.
    if (!judgment.shouldSave || std::isnan(judgment.confidence) || judgment.confidence < kLegacyAcceptance) {
        return std::nullopt;
    }
    // Unlike review, this accepts a term that is only part of the corrected text: "HTML" out of "用
    // HTML 写" is saved.
    const auto term = normalizedTerm(judgment.term.value_or(candidate.correctedText));
    if (!term) return std::nullopt;
    const std::string reason = judgment.reason.value_or("用户修改后自动学习");
    // Category "technical_term" and reason "R" give "technical_term：R"; without a category the
    // note is the reason alone.
    const std::string note = judgment.category ? *judgment.category + "：" + reason : reason;
    return save(*term, candidate.incorrectText, note, judgment.confidence, candidate.contextKey);
}

std::optional<VoiceDictionaryLearningResult> VoiceDictionaryLearningService::save(const std::string& term,
                                                                                  const std::string& observedText,
                                                                                  const std::string& note,
                                                                                  double confidence,
                                                                                  const std::string& contextKey) const {
    // Must be settled before the upsert, after which the term would be found in any case and
    // wasInserted could not be told.
    bool existed = false;
    const VoicePersonalDictionary before = VoicePersonalDictionaryStore::load(dictionaryFileURL_);
    for (const auto& stored : before.terms()) {
        if (text::equalsIgnoringCase(stored.phrase(), term)) existed = true;
    }
    VoicePersonalDictionary written;
    try {
        written = VoicePersonalDictionaryStore::upsert(
            VoicePersonalDictionaryTerm(term, 8, note, {}, {{contextKey, 1}}), dictionaryFileURL_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A pair that differs only in case needs no correction: "html" changed to "HTML" stores just
    // the term.
    if (!text::equalsIgnoringCase(text::trimmed(observedText), term)) {
        try {
            VoicePersonalDictionaryStore::upsertCorrection(
                VoicePersonalDictionaryCorrection(observedText, term, note, confidence, {{contextKey, 1}}),
                dictionaryFileURL_);
        } catch (const std::exception&) {
            // The term is saved; a lost correction does not change the result.
        }
    }
    VoiceDictionaryLearningResult result{term, std::nullopt, !existed};
    // Reports the spelling the dictionary holds, which may differ in case from the term passed in;
    // without a match the passed term stays.
    for (const auto& stored : written.terms()) {
        if (text::equalsIgnoringCase(stored.phrase(), term)) {
            result.term = stored.phrase();
            break;
        }
    }
    return result;
}

} // namespace kestrova
