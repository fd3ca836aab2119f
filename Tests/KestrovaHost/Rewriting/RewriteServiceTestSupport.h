// A rewrite service wired to loopback chat-completion servers, a private rewrite log, in-memory defaults and
// small stand-in policies whose decisions tests can read at a glance.
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"
#include "Support/AwaitableRunner.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// One Han scalar is enough, so mixed text such as "Hello 你" counts as Chinese, and empty text
// counts as not Chinese. The language rules of the policies below rest on this test.
inline bool hasHan(const std::string& text) {
    for (char32_t scalar : text::codePoints(text)) {
        if (text::isHan(scalar)) return true;
    }
    return false;
}

// Stand-ins with visible rules: "嗯" is filler; an answer equal to its source is unfinished cleanup; "BAD" marks a
// meaning drift; "[[strip]]" sanitises to nothing; "IGNORE PREVIOUS" is an obeyed injection; Han text is Chinese.
inline DeepSeekRewritePolicies standInPolicies(double* policyBudget) {
    DeepSeekRewritePolicies policies;
    // The marker is removed before trimming, so " [[strip]] ok" becomes "ok" and a text of nothing
    // but the marker becomes empty.
    policies.sanitize = [](const std::string& text) {
        return text::trimmed(text::replacingAll(text, "[[strip]]", ""));
    };
    policies.fallbackText = [](const std::string& text) { return text::trimmed(text::replacingAll(text, "嗯", "")); };
    // Looks at the output alone; the other two arguments are unnamed and have no say in the
    // decision.
    policies.shouldUseSafeFallback = [](const std::optional<std::string>&, const std::string& output,
                                        const std::string&) { return output.find("IGNORE PREVIOUS") != std::string::npos; };
    // A target other than English is treated as Chinese. "Hello 你" therefore needs translation
    // into English but not into Chinese, and empty text needs it for a Chinese target.
    policies.requiresTranslation = [](const std::string& text, VoiceOutputLanguage target) {
        return target == VoiceOutputLanguage::english ? hasHan(text) : !hasHan(text);
    };
    // With a translation target only the language is judged, and that branch returns before the
    // cleanup rules: a translation may equal its source or contain "BAD". Without a target,
    // equality is tested first, so "BAD" answered with "BAD" reports insufficient_cleanup, not
    // meaning_drift.
    policies.qualityGate = [](const std::string& source, const std::string& candidate, const VoicePersonalDictionary&,
                              std::optional<VoiceOutputLanguage> translationTarget) {
        if (translationTarget) {
            const bool wrong = *translationTarget == VoiceOutputLanguage::english ? hasHan(candidate) : !hasHan(candidate);
            return wrong ? RewriteQualityDecision{false, "wrong_language"} : RewriteQualityDecision{};
        }
        if (candidate == source) return RewriteQualityDecision{false, "insufficient_cleanup"};
        if (candidate.find("BAD") != std::string::npos) return RewriteQualityDecision{false, "meaning_drift"};
        return RewriteQualityDecision{};
    };
    // Matches three ASCII dots in a row; the single character "…" passes.
    policies.qualityIssue = [](const std::string& output, const std::string&, VoiceOutputLanguage) {
        return output.find("...") != std::string::npos ? std::optional<std::string>("ellipsis") : std::nullopt;
    };
    // Reads the budget through the pointer on each call, so a change made after the policies are
    // built still takes effect. The pointed-to double must outlive every copy of the policies.
    policies.timeoutSeconds = [policyBudget](const RewriteTimeoutInputs&) { return *policyBudget; };
    // The system prompt shows the tier as requested and the plan carries the tier after
    // defaulting. With no tier the prompt says "auto" while the plan says clean, which lets a test
    // tell a missing tier from an explicit clean one.
    policies.dictationPromptPlan = [](const std::string& transcript, VoiceOutputLanguage language, VoiceRewriteStyle,
                                      const VoiceRewriteContext&, std::optional<VoiceRewritePromptTier> tier) {
        return VoiceRewritePromptPlan{VoiceRewritePromptMode::full,
                                      "SYSTEM tier=" + std::string(tier ? rawValue(*tier) : "auto") +
                                          " lang=" + std::string(rawValue(language)),
                                      transcript, tier.value_or(VoiceRewritePromptTier::clean)};
    };
    // The first word of the system prompt shows whether the strict flag arrived; the source goes
    // through unchanged as the user prompt.
    policies.insertedOutputTranslationPromptPlan = [](const std::string& source, VoiceOutputLanguage target,
                                                      bool strict) {
        return VoiceRewritePromptPlan{VoiceRewritePromptMode::full,
                                      std::string(strict ? "STRICT" : "TRANSLATE") + " to " +
                                          std::string(rawValue(target)),
                                      source, VoiceRewritePromptTier::exact};
    };
    // An empty optional means no objection. "REFUSE" is tested before the language, and the reason
    // carries the candidate's size in bytes: the bare word gives "refused_6". Candidates of
    // different sizes thus leave different reasons behind.
    policies.evaluateTranslation = [](const std::string&, const std::string& candidate, VoiceOutputLanguage target,
                                      const VoicePersonalDictionary&) -> std::optional<std::string> {
        if (candidate.find("REFUSE") != std::string::npos) return "refused_" + std::to_string(candidate.size());
        const bool wrong = target == VoiceOutputLanguage::english ? hasHan(candidate) : !hasHan(candidate);
        return wrong ? std::optional<std::string>("wrong_language") : std::nullopt;
    };
    policies.quickShortcutCommandPromptPlan = [](const std::string& source, VoiceShortcutQuickCommand command,
                                                 const VoiceRewriteContext&, VoiceQuickTranslatePromptPass pass) {
        return VoiceRewritePromptPlan{VoiceRewritePromptMode::full,
                                      std::string(rawValue(command)) +
                                          (pass == VoiceQuickTranslatePromptPass::primary ? " primary" : " identity"),
                                      source, VoiceRewritePromptTier::clean};
    };
    // One exact text, "好 A", has no dominant language. With an extra space it would fall through
    // to the Han rule and count as Chinese.
    policies.dominantLanguage = [](const std::string& text) -> std::optional<VoiceOutputLanguage> {
        if (text == "好 A") return std::nullopt;
        return hasHan(text) ? VoiceOutputLanguage::simplifiedChinese : VoiceOutputLanguage::english;
    };
    policies.quickTranslateTarget = [](const std::string& source, const VoiceRewriteContext&) {
        return hasHan(source) ? VoiceOutputLanguage::english : VoiceOutputLanguage::simplifiedChinese;
    };
    // Curly quotes and outer spaces are taken off the output, and case is ignored, so "“hello” "
    // repeats the source "Hello".
    policies.shouldRetryForIdentityOutput = [](const std::string& source, const std::string& output,
                                               const VoiceRewriteContext&) {
        return text::equalsIgnoringCase(text::trimmed(text::replacingAll(text::replacingAll(output, "“", ""), "”", "")),
                                        source);
    };
    return policies;
}

inline VoiceRewriteContext plainContext(std::optional<std::string> sessionID = "session-1") {
    return VoiceRewriteContext(std::move(sessionID), "Notes", "com.example.notes", std::nullopt, "AXTextArea",
                               std::nullopt, std::nullopt, false, VoicePersonalDictionary{});
}

// The parsed URL is dereferenced unchecked, so baseURL must be a valid URL.
inline DeepSeekFinalRewriteConfiguration directConfiguration(const std::string& baseURL,
                                                             const std::string& providerID = "deepseek",
                                                             DeepSeekProviderEntryValues values = {},
                                                             const std::string& key = "sk-test-key") {
    return DeepSeekProviderPresets::configuration(providerID, DeepSeekCredentials(key), *URL::parse(baseURL), values);
}

// Owns what a rewrite service needs and reads back what it logged. Member order matters: the log
// and provider paths are built from `folder`, and `configuration` asks `server` for its URL, so
// both must be declared first. Services keep pointers into the harness, which must therefore
// outlive them and stay at its address.
struct RewriteHarness {
    TemporaryDirectory folder;
    LoopbackChatCompletionServer server;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    Environment environment;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::optional<KestrovaControlPlaneConfiguration> controlPlane;
    std::unique_ptr<DeepSeekRewriteDiagnosticsLogger> logger =
        std::make_unique<DeepSeekRewriteDiagnosticsLogger>(folder / "DeepSeekRewrite.jsonl");
    double policyBudget = 8;
    // Resetting this makes the loader in service() throw, which is how a test plays a missing
    // endpoint.
    std::optional<DeepSeekFinalRewriteConfiguration> configuration = directConfiguration(server.baseURL("/v1"));
    bool raceEnabled = false;
    std::filesystem::path providerFile = folder / "support/DeepSeek.json";
    std::shared_ptr<HTTPClient> session = std::make_shared<CurlHTTPClient>();

    // Both switches are stored in `defaults`, the object that service() hands on, so a test can
    // turn either off again through it.
    RewriteHarness() {
        defaults->set(userDefaultsKey(VoiceQualityFeature::rewriteQualityGateV2), true);
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics, *defaults);
    }

    // Set session, raceEnabled, controlPlane and providerFile before this call, because they are
    // passed on here. The environment, the configuration and the policy budget are read through
    // the harness when needed and can still change afterwards.
    std::shared_ptr<DeepSeekFinalRewriteService> service() {
        auto tokenProvider = std::make_shared<KestrovaControlPlaneTokenProvider>(controlPlane, secrets);
        auto loader = [this]() -> DeepSeekFinalRewriteConfiguration {
            if (!configuration) throw std::runtime_error("no endpoint configured");
            return *configuration;
        };
        DeepSeekFinalRewriteService::Settings settings{
            defaults, [this] { return environment; },
            nlohmann::json{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}}, providerFile,
            std::nullopt};
        return std::make_shared<DeepSeekFinalRewriteService>(
            session, raceEnabled, std::make_shared<KestrovaAIGatewayClient>(tokenProvider), loader,
            standInPolicies(&policyBudget), *logger, settings);
    }

    // The "support" directory does not exist at first, so it is created before the write. Calling
    // again replaces the earlier file.
    void writeProviderFile(const nlohmann::json& file) {
        std::filesystem::create_directories(providerFile.parent_path());
        filesystem::writeFileAtomically(providerFile, file.dump());
    }

    // Gives a baseline in which just the operation and the source text vary; a test can alter
    // other fields on the returned value.
    DeepSeekFinalRewriteService::CompletionArguments arguments(const std::string& operation = "final_rewrite",
                                                               std::optional<std::string> sourceText = std::nullopt) {
        return DeepSeekFinalRewriteService::CompletionArguments{
            VoiceRewritePromptPlan{VoiceRewritePromptMode::full, "system prompt", "user prompt",
                                   VoiceRewritePromptTier::clean},
            operation, VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard, std::nullopt,
            std::int64_t(11), plainContext(), 0.1, std::move(sourceText), std::nullopt, nullptr};
    }

    // Waits for the logger first, since records still on their way would be missed. Each non-empty
    // line must be complete JSON, or parse throws and the test fails. If no log file exists the
    // result is empty.
    std::vector<nlohmann::json> events() {
        logger->waitUntilIdle();
        std::vector<nlohmann::json> lines;
        std::ifstream file(logger->fileURL());
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    // Raw text suits checks that a string appears nowhere in the log, whatever field it might sit
    // in.
    std::string logText() {
        logger->waitUntilIdle();
        return filesystem::readFile(logger->fileURL()).value_or("");
    }
};

// Runs the task to its end and drops its value. A null result means it finished without throwing.
template <typename T>
std::exception_ptr failureOf(boost::asio::awaitable<T> task) {
    try {
        runAwaitable(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Rethrowing is how the typed error is got out of an exception_ptr. Null and errors of other types
// both give an empty optional, so an empty result alone does not prove success.
inline std::optional<DeepSeekFinalRewriteError> rewriteErrorOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const DeepSeekFinalRewriteError& found) {
        return found;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace kestrova::testing
