/*
 * Turns a partly filled provider entry into a complete chat-completion endpoint. configuration()
 * settles the model first, because the model and the provider id together decide the timeout
 * floor, token floor, thinking mode and temperature. builtInDefault() skips those rules and passes
 * fixed values straight to the constructor, which applies a token floor of its own. No state is
 * kept between calls.
 */
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"

#include <algorithm>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

// Trimming once here means the completeness test and the comparison both see the trimmed key: a
// key of white space alone becomes empty and so incomplete.
DeepSeekCredentials::DeepSeekCredentials(std::string_view apiKey) : apiKey_(text::trimmed(apiKey)) {}

bool DeepSeekCredentials::isComplete() const {
    if (apiKey_.empty()) return false;
    // Walks code points, not bytes: in UTF-8 the second byte of "À" is 0x80, so a byte test would
    // take that letter for a control character.
    for (char32_t scalar : text::codePoints(apiKey_)) {
        if (scalar < 0x20 || scalar == 0x7F || (scalar >= 0x80 && scalar <= 0x9F) || scalar == 0x2028 ||
            scalar == 0x2029) {
            return false;
        }
    }
    return true;
}

DeepSeekFinalRewriteConfiguration::DeepSeekFinalRewriteConfiguration(std::string providerID_,
                                                                     DeepSeekCredentials credentials_, URL baseURL_,
                                                                     std::string model_, double timeoutSeconds_,
                                                                     std::int64_t maxOutputTokens_,
                                                                     DeepSeekThinkingMode thinkingMode_,
                                                                     std::optional<double> fixedTemperature_)
    : providerID(std::move(providerID_)),
      credentials(std::move(credentials_)),
      baseURL(std::move(baseURL_)),
      model(std::move(model_)),
      timeoutSeconds(timeoutSeconds_),
      maxOutputTokens(std::max<std::int64_t>(maxOutputTokens_, 32)),
      thinkingMode(thinkingMode_),
      fixedTemperature(fixedTemperature_) {}

URL DeepSeekFinalRewriteConfiguration::chatCompletionsURL() const {
    return baseURL.appendingPathComponent("chat/completions");
}

// Presence decides, not the value, so a fixed temperature of 0 still overrides the operation's.
double DeepSeekFinalRewriteConfiguration::resolvedTemperature(double operationTemperature) const {
    return fixedTemperature.value_or(operationTemperature);
}

// The parse result is dereferenced unchecked, so the constant must remain a URL that parses.
URL DeepSeekProviderPresets::deepSeekPublicURL() { return *URL::parse(deepSeekPublicBaseURL); }

std::string DeepSeekProviderPresets::defaultModel(std::string_view providerID) {
    if (providerID == tokenHubKimiID) return kimiHighSpeedModel;
    if (providerID == tokenHubHunyuanID) return "hy-mt2-lite";
    return deepSeekFlashModel;
}

// The model matters only for an unknown id: "my_host" without a model gives "deepseek-v4-flash (my
// host)".
std::string DeepSeekProviderPresets::menuTitle(std::string_view providerID, const std::optional<std::string>& model) {
    if (providerID == deepSeekID) return "DeepSeek (DeepSeek)";
    if (providerID == tokenHubDeepSeekID) return "DeepSeek (TokenHub)";
    if (providerID == tokenHubKimiID) return "Kimi (TokenHub)";
    if (providerID == tokenHubHunyuanID) return "混元 2 (TokenHub)";
    return model.value_or(deepSeekFlashModel) + " (" + text::replacingAll(providerID, "_", " ") + ")";
}

// Unknown ids tie at 99, so a sort by rank alone does not settle their order among themselves.
int DeepSeekProviderPresets::menuRank(std::string_view providerID) {
    if (providerID == deepSeekID) return 0;
    if (providerID == tokenHubDeepSeekID) return 1;
    if (providerID == tokenHubKimiID) return 2;
    if (providerID == tokenHubHunyuanID) return 3;
    return 99;
}

DeepSeekFinalRewriteConfiguration DeepSeekProviderPresets::configuration(const std::string& providerID,
                                                                         DeepSeekCredentials credentials,
                                                                         URL baseURL,
                                                                         const DeepSeekProviderEntryValues& values) {
    const std::string model = values.model.value_or(defaultModel(providerID));
    // The high-speed name begins with kimiCodeModel, so a high-speed model belongs to the family
    // under any provider id. The nested choices below rely on this.
    const bool kimiFamily = providerID == tokenHubKimiID || text::startsWith(model, kimiCodeModel);
    const bool highSpeed = model == kimiHighSpeedModel;

    const double timeoutFloor = kimiFamily ? (highSpeed ? 20.0 : 16.0) : 5.0;
    // An entry can lengthen the timeout but not undercut the floor: for the high-speed model 10
    // becomes 20, while 30 stays 30.
    const double timeout = std::max(values.timeoutSeconds.value_or(5.0), timeoutFloor);

    // The floor doubles as the default: a plain Kimi entry gets 768 with no value or with 500, and
    // keeps 4096.
    const std::int64_t tokenFloor = kimiFamily ? (highSpeed ? 1024 : 768) : 2048;
    const std::int64_t tokens = std::max(values.maxOutputTokens.value_or(tokenFloor), tokenFloor);

    DeepSeekThinkingMode preset = DeepSeekThinkingMode::omitted;
    // Tested before the provider id, so the high-speed model gets enabled even under "deepseek".
    if (highSpeed) {
        preset = DeepSeekThinkingMode::enabled;
    } else if (providerID == deepSeekID || text::startsWith(model, "deepseek-")) {
        preset = DeepSeekThinkingMode::disabled;
    }
    DeepSeekThinkingMode thinking = preset;
    // A given text settles the mode; an unknown one falls back to the preset without consulting
    // supportsThinking. That flag counts only when there is no text and the preset is omitted, and
    // it then yields disabled, not enabled.
    if (values.thinkingModeText) {
        thinking = fromRawValue<DeepSeekThinkingMode>(*values.thinkingModeText).value_or(preset);
    } else if (preset == DeepSeekThinkingMode::omitted && values.supportsThinking.value_or(false)) {
        thinking = DeepSeekThinkingMode::disabled;
    }

    std::optional<double> fixedTemperature = values.fixedTemperature;
    // Outside the Kimi family the value stays empty, which leaves the choice to
    // resolvedTemperature().
    if (!fixedTemperature && kimiFamily) fixedTemperature = 0.3;

    return DeepSeekFinalRewriteConfiguration(providerID, std::move(credentials), std::move(baseURL), model, timeout,
                                             tokens, thinking, fixedTemperature);
}

// These values equal what configuration() yields for "deepseek" with an empty entry, so a change
// to those rules has to be repeated here. An absent key gives incomplete credentials, not an
// error.
DeepSeekFinalRewriteConfiguration DeepSeekProviderPresets::builtInDefault(const Environment& environment) {
    return DeepSeekFinalRewriteConfiguration(
        deepSeekID, DeepSeekCredentials(environmentValue(environment, "KESTROVA_DEEPSEEK_API_KEY").value_or("")),
        deepSeekPublicURL(), deepSeekFlashModel, 5.0, 2048, DeepSeekThinkingMode::disabled, std::nullopt);
}

} // namespace kestrova
