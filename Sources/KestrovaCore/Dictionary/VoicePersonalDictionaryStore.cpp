#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "KestrovaCore/Dictionary/Internal/DictionaryFile.h"
#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

std::mutex& fileMutex() {
    static std::mutex mutex;
    return mutex;
}

struct FileState {
    VoicePersonalDictionary dictionary;
    // The file exists but neither form decodes: its bytes must be kept before anything replaces it.
    bool unreadable = false;
};

FileState readFile(const fs::path& fileURL) {
    std::error_code error;
    const auto status = fs::status(fileURL, error);
    if (error || !fs::exists(status) || fs::is_directory(status)) return {};
    const auto bytes = filesystem::readFile(fileURL);
    if (!bytes) return {{}, true};
    auto decoded = dictionary_file::decode(*bytes);
    if (!decoded) return {{}, true};
    return {std::move(*decoded), false};
}

std::string compactTimestamp(const Clock& clock) {
    std::string stamp = dates::iso8601(clock.now());
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    return stamp;
}

void moveAside(const fs::path& fileURL, const Clock& clock) {
    const std::string base = fileURL.filename().string() + ".unreadable-" + compactTimestamp(clock);
    fs::path aside = fileURL.parent_path() / base;
    for (int suffix = 2; fs::exists(fs::symlink_status(aside)); ++suffix) {
        aside = fileURL.parent_path() / (base + "-" + std::to_string(suffix));
    }
    fs::rename(fileURL, aside);
}

void writeFile(const VoicePersonalDictionary& dictionary, const fs::path& fileURL, const Clock& clock,
               const FileState& current) {
    const std::string bytes = dictionary_file::encode(dictionary);
    if (fileURL.has_parent_path()) filesystem::createDirectories(fileURL.parent_path());
    if (current.unreadable) moveAside(fileURL, clock);
    filesystem::writeFileAtomically(fileURL, bytes);
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

VoiceDictionaryContextWeights mergeContextWeights(const VoiceDictionaryContextWeights& stored,
                                                  const VoiceDictionaryContextWeights& added) {
    VoiceDictionaryContextWeights merged = stored;
    for (const auto& [key, value] : added) {
        auto& slot = merged[key];
        slot = std::min(saturatingSum(slot, value), VoicePersonalDictionaryTerm::maximumContextWeight);
    }
    return VoicePersonalDictionaryTerm::normalizedContextWeights(merged);
}

std::optional<std::string> mergedNote(const std::optional<std::string>& added, const std::optional<std::string>& stored) {
    return added && !added->empty() ? added : stored;
}

} // namespace

fs::path VoicePersonalDictionaryStore::defaultFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / fileName;
}

VoicePersonalDictionary VoicePersonalDictionaryStore::load(const fs::path& fileURL) {
    return readFile(fileURL).dictionary;
}

void VoicePersonalDictionaryStore::save(const VoicePersonalDictionary& dictionary, const fs::path& fileURL,
                                        const Clock& clock) {
    std::lock_guard lock(fileMutex());
    writeFile(dictionary, fileURL, clock, readFile(fileURL));
}

VoicePersonalDictionary VoicePersonalDictionaryStore::upsert(const VoicePersonalDictionaryTerm& term,
                                                             const fs::path& fileURL, const Clock& clock) {
    std::lock_guard lock(fileMutex());
    const FileState current = readFile(fileURL);
    const std::string key = text::lowercased(term.phrase());
    std::vector<VoicePersonalDictionaryTerm> terms;
    bool matched = false;
    for (const auto& stored : current.dictionary.terms()) {
        if (text::lowercased(stored.phrase()) != key) {
            terms.push_back(stored);
            continue;
        }
        matched = true;
        terms.emplace_back(term.phrase(), std::max(stored.weight(), term.weight()),
                           mergedNote(term.note(), stored.note()), std::vector<std::string>{},
                           mergeContextWeights(stored.contextWeights(), term.contextWeights()));
    }
    if (!matched) terms.insert(terms.begin(), term);
    VoicePersonalDictionary result(std::move(terms), current.dictionary.corrections());
    writeFile(result, fileURL, clock, current);
    return result;
}

VoicePersonalDictionary VoicePersonalDictionaryStore::upsertCorrection(
    const VoicePersonalDictionaryCorrection& correction, const fs::path& fileURL, const Clock& clock) {
    std::lock_guard lock(fileMutex());
    const FileState current = readFile(fileURL);
    const std::string observedKey = text::lowercased(correction.observedText());
    const std::string targetKey = text::lowercased(correction.targetTerm());
    std::vector<VoicePersonalDictionaryCorrection> corrections;
    bool matched = false;
    for (const auto& stored : current.dictionary.corrections()) {
        if (text::lowercased(stored.observedText()) != observedKey || text::lowercased(stored.targetTerm()) != targetKey) {
            corrections.push_back(stored);
            continue;
        }
        matched = true;
        corrections.emplace_back(stored.observedText(), stored.targetTerm(), mergedNote(correction.note(), stored.note()),
                                 std::max(stored.confidence(), correction.confidence()),
                                 mergeContextWeights(stored.contextWeights(), correction.contextWeights()));
    }
    if (!matched) corrections.insert(corrections.begin(), correction);
    VoicePersonalDictionary result(current.dictionary.terms(), std::move(corrections));
    writeFile(result, fileURL, clock, current);
    return result;
}

VoicePersonalDictionary VoicePersonalDictionaryStore::deletePhrase(std::string_view phrase, const fs::path& fileURL,
                                                                   const Clock& clock) {
    const std::string key = text::lowercased(text::trimmed(phrase));
    if (key.empty()) return load(fileURL);
    std::lock_guard lock(fileMutex());
    const FileState current = readFile(fileURL);
    std::vector<VoicePersonalDictionaryTerm> terms;
    for (const auto& term : current.dictionary.terms()) {
        if (text::lowercased(term.phrase()) != key) terms.push_back(term);
    }
    std::vector<VoicePersonalDictionaryCorrection> corrections;
    for (const auto& correction : current.dictionary.corrections()) {
        if (text::lowercased(correction.targetTerm()) != key) corrections.push_back(correction);
    }
    VoicePersonalDictionary result(std::move(terms), std::move(corrections));
    writeFile(result, fileURL, clock, current);
    return result;
}

VoicePersonalDictionary VoicePersonalDictionaryStore::merge(const VoicePersonalDictionary& userDictionary,
                                                            const std::vector<VoicePersonalDictionaryTerm>& defaultTerms) {
    std::unordered_set<std::string> userPhrases;
    for (const auto& term : userDictionary.terms()) userPhrases.insert(text::lowercased(term.phrase()));
    std::vector<VoicePersonalDictionaryTerm> terms = userDictionary.terms();
    for (const auto& term : defaultTerms) {
        if (userPhrases.count(text::lowercased(term.phrase())) == 0) terms.push_back(term);
    }
    return VoicePersonalDictionary(std::move(terms), userDictionary.corrections());
}

VoicePersonalDictionary VoicePersonalDictionaryStore::loadEffectiveDictionary(
    const fs::path& fileURL, bool includeLegacyAutomaticTermsAndCorrections, const Environment& environment) {
    VoicePersonalDictionary user = load(fileURL);
    if (!includeLegacyAutomaticTermsAndCorrections) {
        std::vector<VoicePersonalDictionaryTerm> manual;
        std::copy_if(user.terms().begin(), user.terms().end(), std::back_inserter(manual), isExplicitManualTerm);
        user = VoicePersonalDictionary(std::move(manual), {});
    }
    return merge(user, VoiceDefaultDictionary::loadTerms(environment));
}

bool VoicePersonalDictionaryStore::isExplicitManualTerm(const VoicePersonalDictionaryTerm& term) {
    const std::string note = text::lowercased(term.note().value_or(""));
    return note.find("手动") != std::string::npos || note.find("manual") != std::string::npos;
}

} // namespace kestrova
