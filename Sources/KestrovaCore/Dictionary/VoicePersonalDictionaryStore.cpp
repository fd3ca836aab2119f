/*
 * Loads the dictionary file, changes it and combines it with the default terms. The writing
 * operations pass a function to modify, which locks, reads the current dictionary, applies the
 * function and replaces the file; the function sees the stored state, not a copy the caller loaded
 * earlier. Plain loading takes no lock and relies on the file being replaced atomically. Results
 * are mostly rebuilt through the VoicePersonalDictionary constructor, so its filtering and caps
 * apply to each term or correction change.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "KestrovaCore/Dictionary/Internal/DictionaryFile.h"
#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

// One mutex serves all paths. It is not recursive, so a change function given to modify must not
// call another writing operation of the store.
std::mutex& fileMutex() {
    static std::mutex mutex;
    return mutex;
}

// The personal dictionary is the user's own data: private like every other file the program keeps for them.
constexpr auto privateFolderMode = fs::perms(0700);
constexpr auto privateFileMode = fs::perms(0600);

struct FileState {
    VoicePersonalDictionary dictionary;
    filesystem::FileContents contents;
    // Bytes were read but neither form decodes: they must be kept before anything replaces them.
    bool undecodable = false;
};

// A file that was not read gives an empty dictionary with undecodable left false; the status in
// contents is then the only sign of why, and modify depends on it.
FileState readFile(const fs::path& fileURL) {
    FileState state;
    state.contents = filesystem::readWholeFile(fileURL);
    if (!state.contents.isRead()) return state;
    if (auto decoded = dictionary_file::decode(state.contents.bytes)) {
        state.dictionary = std::move(*decoded);
    } else {
        state.undecodable = true;
    }
    return state;
}

// One read-modify-write, serialised with every other writer in this process and in others. A file that could not
// be read at all is neither moved nor replaced: its bytes may be fine, and writing would lose them.
template <typename Change>
VoicePersonalDictionary modify(const fs::path& fileURL, const Clock& clock, Change change) {
    std::lock_guard lock(fileMutex());
    // The folder has to exist before the lock is taken, since the lock file lies beside the
    // dictionary. A bare file name has no parent path and needs no folder.
    if (fileURL.has_parent_path()) filesystem::createDirectories(fileURL.parent_path(), privateFolderMode);
    filesystem::FileLock fileLock(fileURL);
    // Reading under both locks is what prevents lost updates: with an earlier read, another writer
    // could replace the file in between and its change would be overwritten.
    const FileState current = readFile(fileURL);
    if (current.contents.status == filesystem::FileContents::Status::failed) current.contents.throwFailure();
    VoicePersonalDictionary result = change(current.dictionary);
    // Encoding comes before the file system is touched, so an exception here leaves the present
    // file in place under its own name.
    const std::string bytes = dictionary_file::encode(result);
    if (current.undecodable) filesystem::moveAsideUnreadable(fileURL, clock.now());
    filesystem::writeFileAtomically(fileURL, bytes, privateFileMode);
    return result;
}

// Addition overflows only when both operands have the same sign, so the sign of b tells which
// limit to return: INT64_MAX plus 1 stays INT64_MAX.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

VoiceDictionaryContextWeights mergeContextWeights(const VoiceDictionaryContextWeights& stored,
                                                  const VoiceDictionaryContextWeights& added) {
    VoiceDictionaryContextWeights merged = stored;
    for (const auto& [key, value] : added) {
        // A key the stored weights lack starts at 0. Stored 998 plus added 5 gives 1003, which is
        // lowered to 1000.
        auto& slot = merged[key];
        slot = std::min(saturatingSum(slot, value), VoicePersonalDictionaryTerm::maximumContextWeight);
    }
    // The loop adds up only keys spelled identically. Keys that differ in case or surrounding
    // blanks are joined here, at the larger value rather than the sum.
    return VoicePersonalDictionaryTerm::normalizedContextWeights(merged);
}

// An empty added note cannot erase a stored one.
std::optional<std::string> mergedNote(const std::optional<std::string>& added, const std::optional<std::string>& stored) {
    return added && !added->empty() ? added : stored;
}

} // namespace

fs::path VoicePersonalDictionaryStore::defaultFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / fileName;
}

std::optional<VoicePersonalDictionary> VoicePersonalDictionaryStore::decode(std::string_view bytes) {
    return dictionary_file::decode(bytes);
}

// A caller cannot tell an empty dictionary from a failed read here. Calling load and then save is
// not one atomic step either: a change written between the two is overwritten.
VoicePersonalDictionary VoicePersonalDictionaryStore::load(const fs::path& fileURL) {
    return readFile(fileURL).dictionary;
}

void VoicePersonalDictionaryStore::save(const VoicePersonalDictionary& dictionary, const fs::path& fileURL,
                                        const Clock& clock) {
    // The stored dictionary is ignored, but going through modify still moves undecodable bytes
    // aside and refuses to replace a file that could not be read.
    modify(fileURL, clock, [&](const VoicePersonalDictionary&) { return dictionary; });
}

VoicePersonalDictionary VoicePersonalDictionaryStore::upsert(const VoicePersonalDictionaryTerm& term,
                                                             const fs::path& fileURL, const Clock& clock) {
    const std::string key = text::lowercased(term.phrase());
    return modify(fileURL, clock, [&](const VoicePersonalDictionary& current) {
        std::vector<VoicePersonalDictionaryTerm> terms;
        bool matched = false;
        for (const auto& stored : current.terms()) {
            if (text::lowercased(stored.phrase()) != key) {
                terms.push_back(stored);
                continue;
            }
            matched = true;
            // The new spelling replaces the stored one at the same position, and the stored
            // aliases are dropped. Stored weight 5 and new weight 3 give 5.
            terms.emplace_back(term.phrase(), std::max(stored.weight(), term.weight()),
                               mergedNote(term.note(), stored.note()), std::vector<std::string>{},
                               mergeContextWeights(stored.contextWeights(), term.contextWeights()));
        }
        // The constructor keeps the first 3000 valid terms, so a new valid term at the front
        // survives a full dictionary and the last one falls out, along with corrections left
        // without a target.
        if (!matched) terms.insert(terms.begin(), term);
        return VoicePersonalDictionary(std::move(terms), current.corrections());
    });
}

VoicePersonalDictionary VoicePersonalDictionaryStore::upsertCorrection(
    const VoicePersonalDictionaryCorrection& correction, const fs::path& fileURL, const Clock& clock) {
    const std::string observedKey = text::lowercased(correction.observedText());
    const std::string targetKey = text::lowercased(correction.targetTerm());
    return modify(fileURL, clock, [&](const VoicePersonalDictionary& current) {
        std::vector<VoicePersonalDictionaryCorrection> corrections;
        bool matched = false;
        for (const auto& stored : current.corrections()) {
            // Both texts must match, so one observed text can have several corrections with
            // different targets.
            if (text::lowercased(stored.observedText()) != observedKey ||
                text::lowercased(stored.targetTerm()) != targetKey) {
                corrections.push_back(stored);
                continue;
            }
            matched = true;
            corrections.emplace_back(stored.observedText(), stored.targetTerm(),
                                     mergedNote(correction.note(), stored.note()), std::max(stored.confidence(), correction.confidence()),
                                     mergeContextWeights(stored.contextWeights(), correction.contextWeights()));
        }
        if (!matched) corrections.insert(corrections.begin(), correction);
        return VoicePersonalDictionary(current.terms(), std::move(corrections));
    });
}

VoicePersonalDictionary VoicePersonalDictionaryStore::deletePhrase(std::string_view phrase, const fs::path& fileURL,
                                                                   const Clock& clock) {
    const std::string key = text::lowercased(text::trimmed(phrase));
    // Returning before modify means that no lock is taken and that an unreadable file gives an
    // empty result instead of an exception.
    if (key.empty()) return load(fileURL);
    return modify(fileURL, clock, [&](const VoicePersonalDictionary& current) {
        std::vector<VoicePersonalDictionaryTerm> terms;
        for (const auto& term : current.terms()) {
            if (text::lowercased(term.phrase()) != key) terms.push_back(term);
        }
        std::vector<VoicePersonalDictionaryCorrection> corrections;
        for (const auto& correction : current.corrections()) {
            if (text::lowercased(correction.targetTerm()) != key) corrections.push_back(correction);
        }
        return VoicePersonalDictionary(std::move(terms), std::move(corrections));
    });
}

VoicePersonalDictionary VoicePersonalDictionaryStore::merge(const VoicePersonalDictionary& userDictionary,
                                                            const std::vector<VoicePersonalDictionaryTerm>& defaultTerms) {
    std::unordered_set<std::string> userPhrases;
    for (const auto& term : userDictionary.terms()) userPhrases.insert(text::lowercased(term.phrase()));
    std::vector<VoicePersonalDictionaryTerm> terms = userDictionary.terms();
    for (const auto& term : defaultTerms) {
        // userPhrases is not extended here, so defaults that repeat each other are all added. With
        // 2990 valid user terms, only the first 10 valid defaults added fit under the cap.
        if (userPhrases.count(text::lowercased(term.phrase())) == 0) terms.push_back(term);
    }
    return VoicePersonalDictionary(std::move(terms), userDictionary.corrections());
}

VoicePersonalDictionary VoicePersonalDictionaryStore::loadEffectiveDictionary(
    const fs::path& fileURL, bool includeLegacyAutomaticTermsAndCorrections, const Environment& environment) {
    VoicePersonalDictionary user = load(fileURL);
    // Filtering has to precede the merge: a user term removed here no longer hides the default
    // term with the same phrase.
    if (!includeLegacyAutomaticTermsAndCorrections) {
        std::vector<VoicePersonalDictionaryTerm> manual;
        std::copy_if(user.terms().begin(), user.terms().end(), std::back_inserter(manual), isExplicitManualTerm);
        user = VoicePersonalDictionary(std::move(manual), {});
    }
    return merge(user, VoiceDefaultDictionary::loadTerms(environment));
}

// The note is the only mark of a hand-entered term. An upsert whose non-empty note lacks both
// words therefore takes the term out of the effective dictionary when the flag is false. A term
// without a note does not count as manual.
bool VoicePersonalDictionaryStore::isExplicitManualTerm(const VoicePersonalDictionaryTerm& term) {
    const std::string note = text::lowercased(term.note().value_or(""));
    return note.find("手动") != std::string::npos || note.find("manual") != std::string::npos;
}

} // namespace kestrova
