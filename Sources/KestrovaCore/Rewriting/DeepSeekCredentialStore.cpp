/*
 * Finds the provider, address and key used for rewriting, and stores which provider is active. The
 * environment is asked first, then the user's file, then the bundled file, then a built-in
 * default. A file holds either a set of providers or the older single key, and the set form is
 * tried first. Addresses from the environment or from a set entry must be https or local before a
 * key is paired with them. Files are read afresh on each call, and only setActiveProvider writes,
 * always to the user's file.
 */
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <system_error>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {
namespace fs = std::filesystem;

namespace {

// The file holds API keys as plain text, so folder and file are open to their owner alone.
const fs::perms folderMode = fs::perms(0700);
const fs::perms fileMode = fs::perms(0600);

// Code 1 comes from setActiveProvider; any other code gets the second text, such as the 2 thrown
// when a configuration is loaded by provider id.
std::string describe(int code, const std::string& providerID) {
    return std::string(code == 1 ? "未找到模型配置：" : "未找到 provider 配置：") + providerID;
}

// Reads the whole file; a failure (permissions, a folder in its place, an I/O error, a file gone since it was seen)
// is thrown with its errno.
std::string readWholeFile(const fs::path& file) {
    filesystem::FileContents contents = filesystem::readWholeFile(file);
    if (contents.status == filesystem::FileContents::Status::missing) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot open the provider file");
    }
    if (!contents.isRead()) throw std::system_error(contents.error, "cannot read the provider file");
    return std::move(contents.bytes);
}

// The overload with an error code does not throw; a path that cannot be examined counts as absent.
bool fileExists(const fs::path& file) {
    std::error_code error;
    return fs::exists(file, error);
}

// Unset and blank variables both give none, so a blank one falls back to the same default as a
// missing one.
std::optional<std::string> nonEmptyTrimmedValue(const std::string& key, const Environment& environment) {
    const auto value = environmentValue(environment, key);
    if (!value) return std::nullopt;
    std::string trimmed = text::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The whole text must be a finite number; a leading blank is no number.
std::optional<double> parseDouble(const std::string& value) {
    // strtod skips leading blanks by itself, so they have to be refused before the call.
    if (value.empty() || text::isWhitespace(static_cast<unsigned char>(value.front()))) return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    // The end pointer catches trailing text such as "5s", ERANGE catches "1e999", and the last
    // test catches "inf" and "nan", which strtod accepts.
    if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

// Accepts an optional sign followed by decimal digits and nothing else; a lone sign, a blank or a
// value beyond 64 bits gives none.
std::optional<std::int64_t> parseInteger(const std::string& value) {
    std::size_t index = 0;
    bool negative = false;
    if (index < value.size() && (value[index] == '+' || value[index] == '-')) negative = value[index++] == '-';
    if (index == value.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative range reaches one further: 9223372036854775808 is allowed after a minus sign,
    // while 9223372036854775807 is the largest magnitude without one.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    for (; index < value.size(); ++index) {
        const char c = value[index];
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tests before multiplying, so the magnitude never passes the limit. For a positive number
        // at 922337203685477580, a next digit of 7 still fits, but 8 lowers the quotient to
        // 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The smallest value is returned directly because its magnitude has no positive 64-bit
    // counterpart that could be negated.
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
    return std::int64_t(magnitude);
}

// Reads an optional member: absent or null gives none; a value of another type makes the whole form unreadable.
template <typename T, typename Reader>
bool readOptional(const json::JSON& object, const char* key, std::optional<T>& target, Reader reader) {
    // The result says whether the form is still readable, not whether a value was found; the
    // target is left untouched when the member is absent or null.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    auto value = reader(*found);
    if (!value) return false;
    target = std::move(*value);
    return true;
}

// Turns one entry of a provider set into a configuration, for both the default choice and the
// choice by id. An address that does not parse throws just as a refused one does.
DeepSeekFinalRewriteConfiguration configurationFromEntry(const std::string& providerID,
                                                         const DeepSeekProviderFileEntry& entry) {
    std::optional<URL> baseURL = URL::parse(entry.baseURL.value_or(DeepSeekProviderPresets::deepSeekPublicBaseURL));
    // The key goes wherever this URL points: refuse plain http to another machine rather than send it in the clear.
    if (!baseURL || !baseURL->isSecureOrLoopback()) {
        throw DeepSeekProviderFileError("provider \"" + providerID +
                                        "\" has a base URL that is not https (or http to this machine)");
    }
    DeepSeekProviderEntryValues values{entry.model,        entry.timeoutSeconds,   entry.maxOutputTokens,
                                       entry.thinkingMode, entry.supportsThinking, entry.fixedTemperature};
    return DeepSeekProviderPresets::configuration(providerID, DeepSeekCredentials(entry.apiKey), std::move(*baseURL),
                                                  values);
}

// As returned by storedProviderConfiguration, the map holds at least one provider;
// availableProviderOptions relies on that when it takes the first id.
struct StoredProviderSet {
    std::optional<std::string> activeProvider;
    std::map<std::string, DeepSeekProviderFileEntry> providers;
};

// Returns the first non-empty provider set, the user's file before the bundled one. A file that is
// unreadable as a set, has no providers or is in the single-key form is passed over, but a failure
// to read an existing file is thrown.
std::optional<StoredProviderSet> storedProviderConfiguration(const fs::path& fileURL,
                                                             const std::optional<fs::path>& bundledFileURL) {
    std::vector<fs::path> candidates{fileURL};
    if (bundledFileURL) candidates.push_back(*bundledFileURL);
    for (const auto& candidate : candidates) {
        if (!fileExists(candidate)) continue;
        const auto decoded = MultiProviderFileConfiguration::decode(readWholeFile(candidate));
        if (!decoded || !decoded->providers || decoded->providers->empty()) continue;
        return StoredProviderSet{decoded->activeProvider, *decoded->providers};
    }
    return std::nullopt;
}

std::optional<std::string> legacyAPIKey(std::string_view text) {
    auto legacy = LegacyFileCredentials::decode(text);
    if (!legacy) return std::nullopt;
    return std::move(legacy->apiKey);
}

// Tries the set form, then the single key, on the same bytes, so the file is read once. A file
// that fits neither throws; this function does not turn to another file.
DeepSeekFinalRewriteConfiguration loadFileConfiguration(const fs::path& file) {
    const std::string bytes = readWholeFile(file);
    const auto decoded = MultiProviderFileConfiguration::decode(bytes);
    if (decoded && decoded->providers && !decoded->providers->empty()) {
        const auto& providers = *decoded->providers;
        // std::map orders by bytes, which for UTF-8 is code-point order: begin() is the smallest id.
        std::string id = providers.begin()->first;
        // The named provider counts only when the set contains it: with "a" and "b" stored and "c"
        // active, "a" is used. The id is therefore always in the map for the lookup below.
        if (decoded->activeProvider && providers.count(*decoded->activeProvider)) id = *decoded->activeProvider;
        return configurationFromEntry(id, providers.at(id));
    }
    const auto key = legacyAPIKey(bytes);
    if (!key) throw DeepSeekProviderFileError("the provider file is neither a provider set nor holds \"apiKey\"");
    // The older form carries nothing but the key, so address, model and the other settings are
    // fixed here.
    return DeepSeekFinalRewriteConfiguration(DeepSeekProviderPresets::deepSeekID, DeepSeekCredentials(*key),
                                             DeepSeekProviderPresets::deepSeekPublicURL(),
                                             DeepSeekProviderPresets::deepSeekFlashModel, 5.0, 2048,
                                             DeepSeekThinkingMode::disabled, std::nullopt);
}

// The starting set when no file offers one. Its entry is given no key; setActiveProvider fills one
// in if the user's file has an older single key.
std::map<std::string, DeepSeekProviderFileEntry> builtInProviderSet() {
    DeepSeekProviderFileEntry entry;
    entry.baseURL = DeepSeekProviderPresets::deepSeekPublicBaseURL;
    entry.model = DeepSeekProviderPresets::deepSeekFlashModel;
    entry.thinkingMode = "disabled";
    return {{DeepSeekProviderPresets::deepSeekID, entry}};
}

// The folder has to exist before the file can be written into it.
void persist(const MultiProviderFileConfiguration& configuration, const fs::path& file) {
    filesystem::createDirectories(file.parent_path(), folderMode);
    filesystem::writeFileAtomically(file, configuration.encoded(), fileMode);
}

} // namespace

// The message states that the key was not sent. That holds because environmentConfiguration throws
// this before it builds a configuration around the key.
DeepSeekRewriteBaseURLError::DeepSeekRewriteBaseURLError()
    : std::runtime_error(std::string(DeepSeekCredentialStore::rewriteBaseURLEnvironmentKey) +
                         " 必须是 https 地址或本机的 http 地址；已拒绝使用，API key 没有发送") {}

DeepSeekCredentialStoreError::DeepSeekCredentialStoreError(int code, const std::string& providerID)
    : std::runtime_error(describe(code, providerID)), code_(code) {}

// Only the presence and type of the key are checked, so an empty text still decodes;
// setActiveProvider tests for a blank key itself.
std::optional<LegacyFileCredentials> LegacyFileCredentials::decode(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto apiKey = json::stringMember(*parsed, "apiKey");
    if (!apiKey) return std::nullopt;
    return LegacyFileCredentials{std::move(*apiKey)};
}

// One bad entry makes the whole text unreadable instead of being skipped. An object without
// "providers" does decode, with none set, and so does the older single-key form; that is why
// callers also test that providers exist and are not empty.
std::optional<MultiProviderFileConfiguration> MultiProviderFileConfiguration::decode(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    MultiProviderFileConfiguration result;
    if (!readOptional(*parsed, "activeProvider", result.activeProvider, json::string)) return std::nullopt;
    const auto providers = parsed->find("providers");
    if (providers != parsed->end() && !providers->is_null()) {
        if (!providers->is_object()) return std::nullopt;
        std::map<std::string, DeepSeekProviderFileEntry> entries;
        for (const auto& [id, value] : providers->items()) {
            if (!value.is_object()) return std::nullopt;
            auto apiKey = json::stringMember(value, "apiKey");
            // The key is the one required member of an entry; the rest may be absent or null.
            if (!apiKey) return std::nullopt;
            DeepSeekProviderFileEntry entry;
            entry.apiKey = std::move(*apiKey);
            if (!readOptional(value, "baseURL", entry.baseURL, json::string) ||
                !readOptional(value, "model", entry.model, json::string) ||
                !readOptional(value, "timeoutSeconds", entry.timeoutSeconds, json::number) ||
                !readOptional(value, "maxOutputTokens", entry.maxOutputTokens, json::integer) ||
                !readOptional(value, "thinkingMode", entry.thinkingMode, json::string) ||
                !readOptional(value, "supportsThinking", entry.supportsThinking, json::boolean) ||
                !readOptional(value, "fixedTemperature", entry.fixedTemperature, json::number)) {
                return std::nullopt;
            }
            entries.emplace(id, std::move(entry));
        }
        result.providers = std::move(entries);
    }
    return result;
}

// Writes the members decode knows and leaves out those without a value. A new entry field has to
// be added in both places, or setActiveProvider would drop it when it rewrites the user's file.
std::string MultiProviderFileConfiguration::encoded() const {
    json::JSON object = json::JSON::object();
    json::setIfPresent(object, "activeProvider", activeProvider);
    if (providers) {
        json::JSON entries = json::JSON::object();
        for (const auto& [id, entry] : *providers) {
            json::JSON value = {{"apiKey", entry.apiKey}};
            json::setIfPresent(value, "baseURL", entry.baseURL);
            json::setIfPresent(value, "model", entry.model);
            json::setIfPresent(value, "timeoutSeconds", entry.timeoutSeconds);
            json::setIfPresent(value, "maxOutputTokens", entry.maxOutputTokens);
            json::setIfPresent(value, "thinkingMode", entry.thinkingMode);
            json::setIfPresent(value, "supportsThinking", entry.supportsThinking);
            json::setIfPresent(value, "fixedTemperature", entry.fixedTemperature);
            entries[id] = std::move(value);
        }
        object["providers"] = std::move(entries);
    }
    return json::pretty(object);
}

fs::path DeepSeekCredentialStore::defaultFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / fileName;
}

// Only builds the path; whether the file exists is tested by the functions that read it.
std::optional<fs::path> DeepSeekCredentialStore::defaultBundledFileURL(const Environment& environment) {
    return directories::resources(environment) / "KestrovaEmbeddedConfig" / fileName;
}

// The key variable decides whether the environment counts at all: without it the other variables
// are ignored and none is returned. With it, the provider id defaults to "custom".
std::optional<DeepSeekFinalRewriteConfiguration> DeepSeekCredentialStore::environmentConfiguration(
    const Environment& environment) {
    const auto key = nonEmptyTrimmedValue(rewriteAPIKeyEnvironmentKey, environment);
    if (!key) return std::nullopt;
    const std::string id = nonEmptyTrimmedValue(providerEnvironmentKey, environment).value_or("custom");

    // A blank value counts as none given. A value that is given but refused is an error rather than a quiet switch
    // to the default provider: the custom key would otherwise go to a provider it was never meant for.
    const std::string baseText = nonEmptyTrimmedValue(rewriteBaseURLEnvironmentKey, environment)
                                     .value_or(DeepSeekProviderPresets::deepSeekPublicBaseURL);
    std::optional<URL> baseURL = URL::parse(baseText);
    if (!baseURL || !baseURL->isSecureOrLoopback()) throw DeepSeekRewriteBaseURLError();

    DeepSeekProviderEntryValues values;
    values.model = nonEmptyTrimmedValue(rewriteModelEnvironmentKey, environment);
    // A number that does not parse leaves the value at none, the same as an unset variable, and
    // raises no error. The token limit and the fixed temperature below behave alike.
    if (auto raw = environmentValue(environment, rewriteTimeoutEnvironmentKey)) values.timeoutSeconds = parseDouble(*raw);
    if (auto raw = environmentValue(environment, rewriteMaxOutputTokensEnvironmentKey)) {
        values.maxOutputTokens = parseInteger(*raw);
    }
    values.thinkingModeText = nonEmptyTrimmedValue(rewriteThinkingModeEnvironmentKey, environment);
    // Unset leaves the choice open, while a set variable always decides: "TRUE" gives true through
    // the lowercasing, and other text such as "on" or "0" gives false.
    if (auto raw = environmentValue(environment, rewriteSupportsThinkingEnvironmentKey)) {
        const std::string lowered = text::lowercased(*raw);
        values.supportsThinking = lowered == "1" || lowered == "true" || lowered == "yes";
    }
    if (auto raw = environmentValue(environment, rewriteFixedTemperatureEnvironmentKey)) {
        values.fixedTemperature = parseDouble(*raw);
    }
    return DeepSeekProviderPresets::configuration(id, DeepSeekCredentials(*key), std::move(*baseURL), values);
}

// The first source that exists decides alone. A user file that is present but unusable throws and
// does not fall through to the bundled file or the built-in default.
DeepSeekFinalRewriteConfiguration DeepSeekCredentialStore::loadConfiguration(
    const Environment& environment, const fs::path& fileURL, const std::optional<fs::path>& bundledFileURL) {
    if (auto configuration = environmentConfiguration(environment)) return std::move(*configuration);
    if (fileExists(fileURL)) return loadFileConfiguration(fileURL);
    if (bundledFileURL && fileExists(*bundledFileURL)) return loadFileConfiguration(*bundledFileURL);
    return DeepSeekProviderPresets::builtInDefault(environment);
}

// Goes through the full configuration, so it picks the same source and throws the same errors as
// loadConfiguration.
DeepSeekCredentials DeepSeekCredentialStore::load(const Environment& environment, const fs::path& fileURL,
                                                  const std::optional<fs::path>& bundledFileURL) {
    return loadConfiguration(environment, fileURL, bundledFileURL).credentials;
}

// Looks in the files only and ignores the environment. Unlike the overload above, it passes over a
// user file without a provider set and searches the bundled one. The id must match exactly.
DeepSeekFinalRewriteConfiguration DeepSeekCredentialStore::loadConfiguration(
    const std::string& providerID, const fs::path& fileURL, const std::optional<fs::path>& bundledFileURL) {
    const auto stored = storedProviderConfiguration(fileURL, bundledFileURL);
    if (!stored || !stored->providers.count(providerID)) throw DeepSeekCredentialStoreError(2, providerID);
    return configurationFromEntry(providerID, stored->providers.at(providerID));
}

DeepSeekProviderMenu DeepSeekCredentialStore::availableProviderOptions(const fs::path& fileURL,
                                                                       const std::optional<fs::path>& bundledFileURL) {
    const auto stored = storedProviderConfiguration(fileURL, bundledFileURL);
    // Without a stored set the menu still offers one entry, the DeepSeek preset, already selected.
    if (!stored) {
        return {DeepSeekProviderPresets::deepSeekID,
                {{DeepSeekProviderPresets::deepSeekID, DeepSeekProviderPresets::deepSeekFlashModel,
                  DeepSeekProviderPresets::menuTitle(DeepSeekProviderPresets::deepSeekID, std::nullopt)}}};
    }
    std::vector<std::string> ids;
    for (const auto& [id, entry] : stored->providers) ids.push_back(id);
    // The ids arrive in the map's byte order, and the stable sort keeps that order among ids of
    // equal rank.
    std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        return DeepSeekProviderPresets::menuRank(a) < DeepSeekProviderPresets::menuRank(b);
    });
    DeepSeekProviderMenu menu;
    // The top entry is selected unless the stored active provider is really in the set.
    menu.selectedProviderID = ids.front();
    if (stored->activeProvider && stored->providers.count(*stored->activeProvider)) {
        menu.selectedProviderID = *stored->activeProvider;
    }
    for (const auto& id : ids) {
        const auto& entry = stored->providers.at(id);
        menu.options.push_back({id, entry.model.value_or(DeepSeekProviderPresets::defaultModel(id)),
                                DeepSeekProviderPresets::menuTitle(id, entry.model)});
    }
    return menu;
}

// Gives a menu with the environment's provider as its single option, or none when no key is set
// there.
std::optional<DeepSeekProviderMenu> DeepSeekCredentialStore::environmentProviderMenu(const Environment& environment) {
    std::optional<DeepSeekFinalRewriteConfiguration> configuration;
    try {
        configuration = environmentConfiguration(environment);
    } catch (const DeepSeekRewriteBaseURLError&) {
        // A refused address gives no menu instead of an error; other exceptions pass through.
        return std::nullopt;
    }
    if (!configuration) return std::nullopt;
    std::string host = configuration->baseURL.host();
    // The title names the host the requests go to, with the port when the URL gives one, as in
    // "localhost:8080".
    if (const std::optional<int> port = configuration->baseURL.port()) host += ":" + std::to_string(*port);
    const std::string title =
        DeepSeekProviderPresets::menuTitle(configuration->providerID, configuration->model) + " · " + host;
    return DeepSeekProviderMenu{configuration->providerID,
                                {{configuration->providerID, configuration->model, title}}};
}

// Writes the complete set with the new active id to the user's file. When the set came from the
// bundled file, its entries are copied along, and from then on the user's file is the one found
// first.
void DeepSeekCredentialStore::setActiveProvider(const std::string& providerID, const fs::path& fileURL,
                                                const std::optional<fs::path>& bundledFileURL) {
    const auto stored = storedProviderConfiguration(fileURL, bundledFileURL);
    auto providers = stored ? stored->providers : builtInProviderSet();

    // A user file in the older single-key form holds the user's own key: carry it over instead of dropping it.
    if (fileExists(fileURL)) {
        // Read again because storedProviderConfiguration passes over a single-key file without
        // reporting its key.
        const std::string bytes = readWholeFile(fileURL);
        const auto asSet = MultiProviderFileConfiguration::decode(bytes);
        const bool userFileIsSet = asSet && asSet->providers && !asSet->providers->empty();
        // If the user's file is a set, the providers above already came from it and there is
        // nothing to carry over.
        if (!userFileIsSet) {
            if (auto key = legacyAPIKey(bytes); key && !text::isBlank(*key)) {
                // The subscript creates an empty entry when the set has no DeepSeek provider.
                auto& entry = providers[DeepSeekProviderPresets::deepSeekID];
                // An entry with neither key nor model counts as new and takes the built-in
                // address, model and thinking mode; another entry keeps its settings and only has
                // its key replaced. This must run before the key is assigned, since it overwrites
                // the whole entry.
                if (entry.apiKey.empty() && !entry.model) entry = builtInProviderSet().begin()->second;
                entry.apiKey = *key;
            }
        }
    }

    // Checked after the carry-over, which may have just added the requested provider, and before
    // writing, so an unknown id leaves the file unchanged.
    if (!providers.count(providerID)) throw DeepSeekCredentialStoreError(1, providerID);
    persist(MultiProviderFileConfiguration{providerID, providers}, fileURL);
}

} // namespace kestrova
