// The dictionary tab: the listed terms (from the knowledge store when it is switched on, else from the personal
// dictionary file, with the default terms), the filter, and adding and deleting a term.
#include <algorithm>
#include <set>

#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/SettingsWindow/SettingsDictionaryTerms.h"
#include "KestrovaHost/SettingsWindow/SettingsStores.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

namespace {

using Filter = VoiceWebSettingsWindowController::DictionaryFilter;

// The source names used below must equal the raw values of the filter cases, or a filtered list
// stays empty.
bool keeps(Filter filter, const std::string& source) {
    return filter == Filter::all || source == rawValue(filter);
}

// The switch has no default, so a compiler can warn about a state added later; the last state
// leaves by break, which gives the function a return on every path.
const char* stateName(VoiceQualityKnowledgeState state) {
    switch (state) {
    case VoiceQualityKnowledgeState::pending: return "pending";
    case VoiceQualityKnowledgeState::active: return "active";
    case VoiceQualityKnowledgeState::quarantined: return "quarantined";
    case VoiceQualityKnowledgeState::disabled: return "disabled";
    case VoiceQualityKnowledgeState::blocked: return "blocked";
    case VoiceQualityKnowledgeState::archived: break;
    }
    return "archived";
}

// The number shown as a record's weight, on the scale that file terms use: a normal record shows
// 8, the same weight that a hand-added file term is given.
std::int64_t priorityWeight(VoiceLexiconPriority priority) {
    switch (priority) {
    case VoiceLexiconPriority::normal: return 8;
    case VoiceLexiconPriority::high: return 10;
    case VoiceLexiconPriority::critical: break;
    }
    return 11;
}

// The target must not be empty, since an empty one would be found at the same place forever. The
// search goes on from the place of the removal, so "a''b" without "'" becomes "ab".
std::string replacingAll(std::string text, std::string_view target) {
    for (std::size_t at = text.find(target); at != std::string::npos; at = text.find(target, at)) {
        text.erase(at, target.size());
    }
    return text;
}

// Sizes are in bytes and only ASCII letters and digits count, whatever the locale. The first
// character must be a letter or digit, so ".name" fails while "name.x" passes.
bool isCompactIdentifier(const std::string& text) {
    const auto isAlnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (text.size() < 2 || text.size() > 64 || !isAlnum(text.front())) return false;
    return std::all_of(text.begin() + 1, text.end(), [&](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

} // namespace

namespace settingsdictionary {

// "Bob's App" becomes "BobsApp", while "Bob App" has no apostrophe and keeps its space. An
// apostrophe next to other scripts fails the identifier test, so that text is only trimmed.
std::string normalizeManualTerm(std::string_view phrase) {
    const std::string trimmedText = text::trimmed(phrase);
    std::string compact = replacingAll(trimmedText, "'");
    compact = replacingAll(compact, "\u2019");
    compact = replacingAll(compact, " ");
    const bool hasApostrophe = trimmedText.find('\'') != std::string::npos ||
                               trimmedText.find("\u2019") != std::string::npos;
    return isCompactIdentifier(compact) && hasApostrophe ? compact : trimmedText;
}

std::string contextDisplay(const VoiceDictionaryContextWeights& weights) {
    if (weights.empty()) return "全局";
    std::vector<std::pair<std::string, std::int64_t>> entries(weights.begin(), weights.end());
    // The tie rule makes the choice depend on the entries alone: with "workflow:a" and "bundle:b"
    // both at 2, "bundle:b" comes first and is shown as "b".
    std::sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
        return left.second != right.second ? left.second > right.second : left.first < right.first;
    });
    const std::string& key = entries.front().first;
    // The two fixed names are searched for anywhere in the key and ahead of the prefixes, so a
    // "bundle:" key that contains one shows the name instead of its bare identifier.
    if (key.find("com.openai.codex") != std::string::npos) return "Codex";
    if (key.find("agent-collaboration") != std::string::npos) return "开发协作";
    if (key.rfind("bundle:", 0) == 0) return replacingAll(key, "bundle:");
    if (key.rfind("workflow:", 0) == 0) return replacingAll(key, "workflow:");
    return key;
}

std::string qualityScopeDisplay(const std::vector<VoiceQualityScope>& scopes) {
    if (scopes.empty()) return "全局";
    std::vector<VoiceQualityScope> ordered = scopes;
    // With weights 1, 3, 3 the second scope is chosen: it is the first of the two heaviest, and a
    // stable sort keeps it ahead of the third.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& left, const auto& right) { return left.evidenceWeight > right.evidenceWeight; });
    return ordered.front().kind == VoiceQualityScopeKind::global ? "全局" : ordered.front().value;
}

} // namespace settingsdictionary

// The switch alone would list only the default terms while no knowledge store can be opened, hiding the user's own
// terms: without a store the list comes from the personal dictionary file.
bool VoiceWebSettingsWindowController::isKnowledgeStoreEnabled() const {
    // The order matters: the pointer is tested first because the last operand calls through it,
    // and the store is asked only when the feature is switched on.
    return env_.knowledgeStore &&
           VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::knowledgeStoreV2, *env_.defaults, env_.environment) &&
           env_.knowledgeStore->isAvailable();
}

// Builds the page's list without waiting for the store: with the store enabled it uses the records
// that the last finished refresh left in the controller, followed by the default terms. Otherwise
// it merges the user's terms with the defaults and works out each term's source afterwards.
nlohmann::json VoiceWebSettingsWindowController::dictionaryTerms(
    const std::vector<VoicePersonalDictionaryTerm>& userTerms,
    const std::vector<VoicePersonalDictionaryTerm>& defaultTerms) const {
    // Phrases are compared in lower case throughout, so "Foo" and "foo" are one term.
    std::set<std::string> userKeys;
    for (const auto& term : userTerms) userKeys.insert(text::lowercased(term.phrase()));
    // For terms that do not come from store records. The state follows from the source alone, and
    // both counts are fixed at 0.
    const auto termObject = [&](const VoicePersonalDictionaryTerm& term, const std::string& source) {
        const char* state = source == "manual" ? "active" : source == "automatic" ? "quarantined" : "default";
        return nlohmann::json{{"phrase", term.phrase()},
                              {"weight", term.weight()},
                              {"scene", settingsdictionary::contextDisplay(term.contextWeights())},
                              {"source", source},
                              {"state", state},
                              {"evidenceCount", 0},
                              {"independentSessionCount", 0}};
    };
    nlohmann::json list = nlohmann::json::array();
    if (isKnowledgeStoreEnabled()) {
        std::set<std::string> stored;
        for (const VoiceLexiconTermRecord& record : qualityKnowledgeTerms_) {
            // Skipped before the phrase is noted as stored, so an archived record does not hold
            // back a default term with the same phrase.
            if (record.state == VoiceQualityKnowledgeState::archived) continue;
            // Noted before the filter is applied. Under the default filter a manual record "Foo"
            // is not listed itself, yet it still keeps the default term "foo" out.
            stored.insert(text::lowercased(record.canonicalText));
            // Terms carried over from an earlier manual entry count as manual; every other source
            // is shown as automatic.
            const bool manual = record.source == VoiceQualityKnowledgeSource::manual ||
                                record.source == VoiceQualityKnowledgeSource::migratedManual;
            const std::string source = manual ? "manual" : "automatic";
            if (!keeps(dictionaryFilter_, source)) continue;
            list.push_back({{"phrase", record.canonicalText},
                            {"weight", priorityWeight(record.priority)},
                            {"scene", settingsdictionary::qualityScopeDisplay(record.scopes)},
                            {"source", source},
                            {"state", stateName(record.state)},
                            {"evidenceCount", record.evidenceCount},
                            {"independentSessionCount", record.independentSessionCount}});
        }
        for (const VoicePersonalDictionaryTerm& term : defaultTerms) {
            if (stored.count(text::lowercased(term.phrase())) || !keeps(dictionaryFilter_, "default")) continue;
            list.push_back(termObject(term, "default"));
        }
        return list;
    }
    // The merged list does not say which side a term came from, so the loop looks each phrase up
    // in the user's keys; a phrase not found there is a default term.
    const VoicePersonalDictionary merged =
        VoicePersonalDictionaryStore::merge(VoicePersonalDictionary(userTerms, {}), defaultTerms);
    for (const VoicePersonalDictionaryTerm& term : merged.terms()) {
        std::string source = "default";
        if (userKeys.count(text::lowercased(term.phrase()))) {
            // Being in the user's file is not enough to be manual: a term there that fails this
            // test is listed as automatic and therefore quarantined.
            source = VoicePersonalDictionaryStore::isExplicitManualTerm(term) ? "manual" : "automatic";
        }
        if (keeps(dictionaryFilter_, source)) list.push_back(termObject(term, source));
    }
    return list;
}

namespace {

// The parameters are taken by value because the coroutine can outlive its caller's locals. The
// weak pointer lets the controller go away while the store is still working.
Task<void> upsertManualTermThenRefresh(std::shared_ptr<SettingsKnowledgeTermStore> store,
                                       std::weak_ptr<VoiceWebSettingsWindowController> weak, std::string phrase,
                                       std::vector<VoiceQualityScope> scopes, WallTime now,
                                       std::function<void(VoiceWebSettingsWindowController&)> after) {
    try {
        (void)co_await store->upsertManualTerm(std::move(phrase), std::move(scopes), VoiceLexiconPriority::high, now);
    } catch (const std::exception&) {
        // Dropped: the refresh shows what the store holds.
    }
    // Reached after a failure as well, so the page is refreshed either way; nothing happens once
    // the controller is gone.
    if (auto self = weak.lock()) after(*self);
}

// Same shape as the upsert above: a failed archive is dropped, and the refresh brings back
// whatever the store still holds.
Task<void> archiveTermThenRefresh(std::shared_ptr<SettingsKnowledgeTermStore> store,
                                  std::weak_ptr<VoiceWebSettingsWindowController> weak, std::string phrase, WallTime now,
                                  std::function<void(VoiceWebSettingsWindowController&)> after) {
    try {
        co_await store->archiveTerm(std::move(phrase), now);
    } catch (const std::exception&) {
    }
    if (auto self = weak.lock()) after(*self);
}

} // namespace

// Saves to the personal dictionary file at once and pushes the state, then, with the store
// enabled, repeats the entry there in a task. The page is therefore answered before the store has
// finished, and the refresh after the task pushes the state again.
void VoiceWebSettingsWindowController::addDictionaryTerm(const std::string& phrase) {
    const std::string normalized = settingsdictionary::normalizeManualTerm(phrase);
    // A rejected term changes nothing, but the state is still sent so that the page gets an
    // answer.
    if (!VoiceDictionaryLearningPolicy::isValidDictionaryTerm(normalized)) {
        sendState();
        return;
    }
    const VoiceRewriteContext context =
        closures_.workflowContextProvider ? closures_.workflowContextProvider() : cachedWorkflowContext_;
    VoiceDictionaryContextWeights weights;
    // The key carries the prefix that contextDisplay strips: "com.Example.App" is kept as
    // "bundle:com.example.app" and shown as "com.example.app". With no bundle the weights stay
    // empty, which is shown as the global scene.
    if (const auto& bundle = context.sourceApplicationBundleIdentifier()) weights["bundle:" + text::lowercased(*bundle)] = 1;
    try {
        (void)VoicePersonalDictionaryStore::upsert(VoicePersonalDictionaryTerm(normalized, 8, "手动添加", {}, weights),
                                                   env_.personalDictionaryFile, env_.clock);
    } catch (const std::exception&) {
        // Ignored: the next push shows what the file holds.
    }
    // Called even when the write threw, so listeners must not take it as proof of a change.
    if (closures_.onPersonalDictionaryChanged) closures_.onPersonalDictionaryChanged();
    // Set before the push, so that a filter for another source does not hide the manual terms, the
    // new one among them.
    dictionaryFilter_ = DictionaryFilter::manual;
    sendState();
    if (!isKnowledgeStoreEnabled() || !env_.knowledgeStore) return;
    // The context is asked for again, after the callback and the push, so the store's scope
    // follows the moment of this call and can differ from the weights saved in the file.
    const VoiceRewriteContext again =
        closures_.workflowContextProvider ? closures_.workflowContextProvider() : cachedWorkflowContext_;
    std::vector<VoiceQualityScope> scopes;
    if (const auto& bundle = again.sourceApplicationBundleIdentifier()) {
        scopes.push_back({VoiceQualityScopeKind::application, text::lowercased(text::trimmed(*bundle)), 1});
    } else {
        // Without a source application the term is stored for use everywhere, so the scope list is
        // never empty.
        scopes.push_back({VoiceQualityScopeKind::global, "", 1});
    }
    // The task gets copies and a weak pointer. The controller must be owned by a shared pointer,
    // or the lock would fail and the refresh would be skipped.
    spawnTask(env_.context,
              upsertManualTermThenRefresh(env_.knowledgeStore, weak_from_this(), normalized, std::move(scopes),
                                          env_.clock.now(),
                                          [](VoiceWebSettingsWindowController& self) {
                                              self.refreshQualityKnowledgeTermsIfEnabled();
                                          }));
}

// The phrase is used exactly as given, without the normalising that adding does, so the page has
// to send it as it was listed.
void VoiceWebSettingsWindowController::deleteDictionaryTerm(const std::string& phrase) {
    try {
        (void)VoicePersonalDictionaryStore::deletePhrase(phrase, env_.personalDictionaryFile, env_.clock);
    } catch (const std::exception&) {
        // Ignored: the next push shows what the file holds.
    }
    if (closures_.onPersonalDictionaryChanged) closures_.onPersonalDictionaryChanged();
    sendState();
    if (!isKnowledgeStoreEnabled() || !env_.knowledgeStore) return;
    // The store's copy is archived, not removed; the list skips archived records, so the term
    // disappears from it after the refresh.
    spawnTask(env_.context, archiveTermThenRefresh(env_.knowledgeStore, weak_from_this(), phrase, env_.clock.now(),
                                                   [](VoiceWebSettingsWindowController& self) {
                                                       self.refreshQualityKnowledgeTermsIfEnabled();
                                                   }));
}

namespace {

// Brings the old dictionary file into the store, then reads all terms and hands them to finish.
Task<void> refreshKnowledgeTerms(std::shared_ptr<SettingsKnowledgeTermStore> store,
                                 std::weak_ptr<VoiceWebSettingsWindowController> weak,
                                 std::filesystem::path dictionaryFile,
                                 std::function<void(VoiceWebSettingsWindowController&,
                                                    std::vector<VoiceLexiconTermRecord>)> finish) {
    std::vector<VoiceLexiconTermRecord> terms;
    try {
        // Migration comes before the fetch, so that terms it brings over are already in the list
        // read next.
        co_await store->migrateLegacyDictionaryIfNeeded(dictionaryFile, store->defaultBackupDirectoryURL());
        terms = co_await store->fetchTerms();
    } catch (const std::exception&) {
        // A failure in either step hands on an empty list, which replaces the cached records; the
        // page then lists only default terms.
        terms.clear();
    }
    // Runs after a failure too, because finish is what clears the in-flight flag; without that no
    // later refresh could start.
    if (auto self = weak.lock()) finish(*self, std::move(terms));
}

} // namespace

void VoiceWebSettingsWindowController::refreshQualityKnowledgeTermsIfEnabled() {
    // Only one refresh runs at a time. A call made during one returns at once and is not queued.
    if (!isKnowledgeStoreEnabled() || qualityKnowledgeRefreshInFlight_ || !env_.knowledgeStore) return;
    // Set before the task is spawned: if the task could finish straight away, setting it
    // afterwards would leave the flag on for good.
    qualityKnowledgeRefreshInFlight_ = true;
    spawnTask(env_.context,
              refreshKnowledgeTerms(env_.knowledgeStore, weak_from_this(), env_.personalDictionaryFile,
                                    [](VoiceWebSettingsWindowController& self, std::vector<VoiceLexiconTermRecord> terms) {
                                        // The records and the flag are updated before the push, so
                                        // the state sent already contains the new terms.
                                        self.qualityKnowledgeTerms_ = std::move(terms);
                                        self.qualityKnowledgeRefreshInFlight_ = false;
                                        self.sendState();
                                    }));
}

// The knowledge store as the dictionary tab awaits it (SettingsStores.h).
Task<void> KnowledgeStoreSettingsAdapter::migrateLegacyDictionaryIfNeeded(std::filesystem::path from,
                                                                          std::filesystem::path backup) {
    // The work runs on the store's queue after this call has suspended, so it captures copies of
    // the paths. The true it returns carries no meaning; it only gives performOn<bool> a value.
    std::function<bool()> work = [store = store_, from, backup] {
        (void)store->migrateLegacyDictionaryIfNeeded(from, backup);
        return true;
    };
    Task<bool> operation = performOn<bool>(store_->queue(), std::move(work));
    co_await std::move(operation);
}

Task<std::vector<VoiceLexiconTermRecord>> KnowledgeStoreSettingsAdapter::fetchTerms() {
    // The read happens on the store's queue, and the awaiting coroutine receives the finished
    // list.
    std::function<std::vector<VoiceLexiconTermRecord>()> work = [store = store_] { return store->fetchTerms(); };
    Task<std::vector<VoiceLexiconTermRecord>> operation =
        performOn<std::vector<VoiceLexiconTermRecord>>(store_->queue(), std::move(work));
    co_return co_await std::move(operation);
}

Task<std::string> KnowledgeStoreSettingsAdapter::upsertManualTerm(std::string phrase,
                                                                  std::vector<VoiceQualityScope> scopes,
                                                                  VoiceLexiconPriority priority, WallTime now) {
    // The time is passed in by the caller, so the entry carries the moment of the request, not the
    // moment its turn on the queue comes.
    std::function<std::string()> work = [store = store_, phrase, scopes, priority, now] {
        return store->upsertManualTerm(phrase, scopes, priority, now);
    };
    Task<std::string> operation = performOn<std::string>(store_->queue(), std::move(work));
    co_return co_await std::move(operation);
}

Task<void> KnowledgeStoreSettingsAdapter::archiveTerm(std::string phrase, WallTime now) {
    // As with the migration, the returned true is only a filler; the caller learns of a failure
    // through an exception.
    std::function<bool()> work = [store = store_, phrase, now] {
        store->archiveTerm(phrase, now);
        return true;
    };
    Task<bool> operation = performOn<bool>(store_->queue(), std::move(work));
    co_await std::move(operation);
}

} // namespace kestrova
