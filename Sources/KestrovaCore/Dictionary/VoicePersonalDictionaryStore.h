// The user's personal dictionary file, "PersonalDictionary.json" in the application-support folder: read, written,
// changed one term or correction at a time, and merged with the default terms into a dictation's effective
// dictionary. Every call reads the file afresh; nothing is cached. Reading never fails.
//
// Thread-safety: every call may come from any thread. Writes and read-modify-write operations hold a process-wide
// lock and the file's advisory lock ("PersonalDictionary.json.lock"), so concurrent writers (the settings window,
// the learning service, an evaluation command in another process) never lose each other's changes. A file that was
// read but decodes in neither accepted form reads as empty and, before anything is written over it, is moved aside
// to "<name>.unreadable-<UTC timestamp>" so the user's entries are never lost. A file that cannot be read at all
// (an I/O error, too many open files, a FIFO or other non-regular file, larger than the read limit) also reads as
// empty, but writers then fail without moving or replacing it. The folder is created 0700 and the file written 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct VoicePersonalDictionaryStore {
    static constexpr std::string_view fileName = "PersonalDictionary.json";

    // The application-support folder's PersonalDictionary.json.
    static std::filesystem::path defaultFileURL(const Environment& environment = processEnvironment());

    // Empty for a missing, unreadable or undecodable file; entries pass through the record constructors.
    static VoicePersonalDictionary load(const std::filesystem::path& fileURL);
    // The dictionary of a file's bytes, as load reads them; none when the bytes decode in neither accepted form.
    static std::optional<VoicePersonalDictionary> decode(std::string_view bytes);

    // Creates missing folders and replaces the file atomically (pretty-printed, sorted keys, no aliases). Writes
    // the dictionary unchanged. Throws std::system_error (std::filesystem::filesystem_error) when the folder, the
    // lock, reading the present file, the move-aside or the write fails; the previous file then survives.
    static void save(const VoicePersonalDictionary& dictionary, const std::filesystem::path& fileURL,
                     const Clock& clock = systemClock());

    // Merges the term into every stored term with the same phrase ignoring case (larger weight, new non-empty note,
    // context weights added), or inserts it first. Returns the dictionary as written; throws save's errors.
    static VoicePersonalDictionary upsert(const VoicePersonalDictionaryTerm& term, const std::filesystem::path& fileURL,
                                          const Clock& clock = systemClock());

    // Merges the correction into every stored one with the same observed text and target ignoring case (stored
    // spelling, new non-empty note, larger confidence, context weights added), or inserts it first. A correction
    // whose target is not a stored term is dropped on writing, so callers write the term first.
    static VoicePersonalDictionary upsertCorrection(const VoicePersonalDictionaryCorrection& correction,
                                                    const std::filesystem::path& fileURL,
                                                    const Clock& clock = systemClock());

    // Drops every term with the phrase (trimmed, ignoring case) and every correction targeting it. A blank phrase
    // writes nothing and returns load(fileURL).
    static VoicePersonalDictionary deletePhrase(std::string_view phrase, const std::filesystem::path& fileURL,
                                                const Clock& clock = systemClock());

    // The user's terms, then the default terms whose phrase (ignoring case) the user lacks, and the user's
    // corrections, through the dictionary constructor (so default terms are cut first at the cap). Pure.
    static VoicePersonalDictionary merge(const VoicePersonalDictionary& userDictionary,
                                         const std::vector<VoicePersonalDictionaryTerm>& defaultTerms);

    // The file merged with the default terms. With the flag false (as every caller passes it), only hand-entered
    // terms are kept from the file, and no corrections.
    static VoicePersonalDictionary loadEffectiveDictionary(const std::filesystem::path& fileURL,
                                                           bool includeLegacyAutomaticTermsAndCorrections,
                                                           const Environment& environment = processEnvironment());

    // Whether the term's note (lower-cased) contains "手动" or "manual".
    static bool isExplicitManualTerm(const VoicePersonalDictionaryTerm& term);
};

} // namespace kestrova
