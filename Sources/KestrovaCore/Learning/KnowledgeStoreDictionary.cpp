// The read side of the knowledge store: terms and rules with their scopes, scope matching, and the effective
// dictionary of one dictation.
#include <SQLiteCpp/Statement.h>

#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Learning/Internal/KnowledgeStoreAccess.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

using namespace knowledge_db;

namespace {

using ScopeGroups = std::map<std::string, std::vector<VoiceQualityScope>>;

// The query must select the owner's id as its first column and name the others kind, value and
// evidence_weight. One pass over the table gathers the scopes of all owners, so the callers need
// no query per term or rule.
ScopeGroups groupScopes(SQLite::Database& db, const std::string& sql) {
    ScopeGroups groups;
    query(db, sql, {}, [&](SQLite::Statement& row) {
        const auto kind = fromRawValue<VoiceQualityScopeKind>(row.getColumn("kind").getString());
        // A kind this build cannot map to an enumerator is skipped rather than failing the whole
        // read.
        if (!kind) return;
        groups[row.getColumn(0).getString()].emplace_back(*kind, row.getColumn("value").getString(),
                                                          row.getColumn("evidence_weight").getInt64());
    });
    return groups;
}

// An owner without scope rows has no entry and gets an empty list, which scopesMatch takes to mean
// that it applies everywhere.
std::vector<VoiceQualityScope> scopesOf(const ScopeGroups& groups, const std::string& id) {
    const auto found = groups.find(id);
    return found == groups.end() ? std::vector<VoiceQualityScope>{} : found->second;
}

// Higher priorities give larger weights in the effective dictionary. The return after the switch
// is reached only by a value outside the enumerators, which then counts as normal.
std::int64_t termWeight(VoiceLexiconPriority priority) {
    switch (priority) {
    case VoiceLexiconPriority::normal: return 8;
    case VoiceLexiconPriority::high: return 10;
    case VoiceLexiconPriority::critical: return 11;
    }
    return 8;
}

// The note is text for the dictionary entry and tells hand-added terms from learned ones. Migrated
// terms share the note of their kind, so the import does not show here.
std::string termNote(VoiceQualityKnowledgeSource source) {
    switch (source) {
    case VoiceQualityKnowledgeSource::manual:
    case VoiceQualityKnowledgeSource::migratedManual: return "手动添加（V2）";
    case VoiceQualityKnowledgeSource::automatic:
    case VoiceQualityKnowledgeSource::migratedAutomatic: return "V2 自动学习";
    }
    return {};
}

// Keeps an absent value absent instead of turning it into an empty string, so a missing bundle,
// name or domain can never equal a scope value.
std::optional<std::string> lowered(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return text::lowercased(*value);
}

} // namespace

// Turns a context key into one scope of weight 1. For example, "domain:example.com" becomes a
// webDomain scope with the value "example.com", while a key with none of the prefixes is kept
// whole as legacyUnknown. The prefix test is case-sensitive and runs on the result of lookupKey,
// not on the raw key.
VoiceQualityScope VoiceQualityKnowledgeStore::scope(std::string_view contextKey) {
    const std::string key = lookupKey(contextKey);
    // Both "bundle:" and "app:" map to the application kind, so the scope no longer records which
    // one it was; contextWeights picks the prefix again from the value.
    static const std::pair<std::string_view, VoiceQualityScopeKind> prefixes[] = {
        {"domain:", VoiceQualityScopeKind::webDomain},
        {"bundle:", VoiceQualityScopeKind::application},
        {"app:", VoiceQualityScopeKind::application},
        {"workflow:", VoiceQualityScopeKind::workflow},
    };
    for (const auto& [prefix, kind] : prefixes) {
        if (key.starts_with(prefix)) return VoiceQualityScope(kind, std::string_view(key).substr(prefix.size()), 1);
    }
    return VoiceQualityScope(VoiceQualityScopeKind::legacyUnknown, key, 1);
}

// One fitting scope is enough. The context's values are lower-cased here but the scope values are
// compared as they stand, so a scope has to hold its value in lower case to match.
bool VoiceQualityKnowledgeStore::scopesMatch(const std::vector<VoiceQualityScope>& scopes,
                                             const std::optional<VoiceRewriteContext>& context) {
    if (scopes.empty()) return true;
    // Global scopes are looked for in a pass of their own, ahead of the context check, so that a
    // global entry applies even when there is no context and wherever it stands in the list.
    for (const auto& scope : scopes) {
        if (scope.kind == VoiceQualityScopeKind::global) return true;
    }
    // What is left is tied to some context, so without one nothing can match.
    if (!context) return false;
    const auto bundle = lowered(context->sourceApplicationBundleIdentifier());
    const auto appName = lowered(context->sourceApplicationName());
    const auto domain = lowered(context->browserDomain());
    // The workflow is resolved from the whole context by the policy and always takes part in the
    // comparison, whereas the bundle, name and domain may be absent.
    const std::string workflow = text::lowercased(VoiceAppWorkflowPolicy::resolvedWorkflow(*context).identifier);
    for (const auto& scope : scopes) {
        switch (scope.kind) {
        case VoiceQualityScopeKind::workflow:
            if (scope.value == workflow) return true;
            break;
        case VoiceQualityScopeKind::application:
            // An application scope may hold either a bundle identifier or a plain name, so the
            // value is tried against both.
            if ((bundle && scope.value == *bundle) || (appName && scope.value == *appName)) return true;
            break;
        case VoiceQualityScopeKind::webDomain:
            // Subdomains match through the added dot: the scope "example.com" accepts
            // "example.com" and "mail.example.com" but not "notexample.com". The reverse does not
            // hold, so a scope for "mail.example.com" leaves out "example.com".
            if (domain && (*domain == scope.value || domain->ends_with("." + scope.value))) return true;
            break;
        case VoiceQualityScopeKind::global:
        // A legacyUnknown scope never matches, so an entry whose scopes are all of that kind stays
        // out of every dictation. Global scopes have already returned above.
        case VoiceQualityScopeKind::legacyUnknown: break;
        }
    }
    return false;
}

// Goes the opposite way to scope(), building prefixed keys from scopes for the dictionary's
// entries. Global scopes add no key, so an entry with only global scopes gets an empty map.
std::map<std::string, std::int64_t> VoiceQualityKnowledgeStore::contextWeights(
    const std::vector<VoiceQualityScope>& scopes) {
    std::map<std::string, std::int64_t> weights;
    for (const auto& scope : scopes) {
        std::string key;
        switch (scope.kind) {
        case VoiceQualityScopeKind::global: continue;
        case VoiceQualityScopeKind::workflow: key = "workflow:" + scope.value; break;
        case VoiceQualityScopeKind::application:
            // A dot decides the prefix: "com.example.editor" gives "bundle:com.example.editor" and
            // "editor" gives "app:editor".
            key = (scope.value.find('.') != std::string::npos ? "bundle:" : "app:") + scope.value;
            break;
        case VoiceQualityScopeKind::webDomain: key = "domain:" + scope.value; break;
        // scope() stored the whole key as the value here, so it goes back without a prefix.
        case VoiceQualityScopeKind::legacyUnknown: key = scope.value; break;
        }
        weights[key] = scope.evidenceWeight; // a later scope with the same key wins
    }
    return weights;
}

namespace knowledge_access {

// Reads the scopes first and joins them to the terms in memory. Terms of all states are returned,
// ordered by creation time and then by key, so terms created at the same moment still come in a
// stable order.
std::vector<VoiceLexiconTermRecord> fetchTerms(SQLite::Database& db) {
    std::vector<VoiceLexiconTermRecord> terms;
    // Two queries make up the result; the shared transaction keeps a write on another connection
    // from landing between them and pairing terms with scopes of a different moment.
    inReadTransaction(db, [&] {
        const ScopeGroups scopes = groupScopes(db, "SELECT term_id, kind, value, evidence_weight FROM term_scopes");
        query(db, "SELECT * FROM lexicon_terms ORDER BY created_at, canonical_key", {}, [&](SQLite::Statement& row) {
            const auto id = canonicalUUID(row.getColumn("id").getString());
            const auto source = fromRawValue<VoiceQualityKnowledgeSource>(row.getColumn("source").getString());
            const auto state = fromRawValue<VoiceQualityKnowledgeState>(row.getColumn("state").getString());
            const auto priority = fromRawValue<VoiceLexiconPriority>(row.getColumn("priority").getString());
            // A row with an id that is no UUID, or with an unknown source, state or priority, is
            // left out whole. Filling in a default could, for instance, make a term active that
            // was not.
            if (!id || !source || !state || !priority) return;
            VoiceLexiconTermRecord term;
            term.id = *id;
            term.canonicalText = row.getColumn("canonical_text").getString();
            term.source = *source;
            term.state = *state;
            term.priority = *priority;
            term.scopes = scopesOf(scopes, *id);
            term.evidenceCount = row.getColumn("evidence_count").getInt64();
            term.independentSessionCount = row.getColumn("independent_session_count").getInt64();
            term.createdAt = dates::fromSecondsSince1970(row.getColumn("created_at").getDouble());
            term.updatedAt = dates::fromSecondsSince1970(row.getColumn("updated_at").getDouble());
            // The legacy columns may be NULL, and the optional readers keep that apart from zero
            // or empty text.
            term.legacyWeight = optionalInteger(row, "legacy_weight");
            term.legacyNote = optionalText(row, "legacy_note");
            terms.push_back(std::move(term));
        });
    });
    return terms;
}

// Works like fetchTerms, with its own snapshot of rules and scopes. The target is only an id here;
// whether that term exists or is active is left to the caller.
std::vector<VoiceCorrectionRuleRecord> fetchCorrections(SQLite::Database& db) {
    std::vector<VoiceCorrectionRuleRecord> rules;
    inReadTransaction(db, [&] {
        const ScopeGroups scopes =
            groupScopes(db, "SELECT correction_id, kind, value, evidence_weight FROM correction_scopes");
        query(db, "SELECT * FROM correction_rules ORDER BY created_at, observed_key", {}, [&](SQLite::Statement& row) {
            const auto id = canonicalUUID(row.getColumn("id").getString());
            const auto target = canonicalUUID(row.getColumn("target_term_id").getString());
            const auto source = fromRawValue<VoiceQualityKnowledgeSource>(row.getColumn("source").getString());
            const auto state = fromRawValue<VoiceQualityKnowledgeState>(row.getColumn("state").getString());
            const auto review = fromRawValue<VoiceLearningReviewState>(row.getColumn("review_state").getString());
            // The target id must be valid as well as the rule's own, since a rule without a usable
            // target has no replacement text.
            if (!id || !target || !source || !state || !review) return;
            VoiceCorrectionRuleRecord rule;
            rule.id = *id;
            rule.observedText = row.getColumn("observed_text").getString();
            rule.targetTermID = *target;
            rule.source = *source;
            rule.state = *state;
            rule.scopes = scopesOf(scopes, *id);
            rule.confidence = row.getColumn("confidence").getDouble();
            rule.evidenceCount = row.getColumn("evidence_count").getInt64();
            rule.independentSessionCount = row.getColumn("independent_session_count").getInt64();
            rule.conflictCount = row.getColumn("conflict_count").getInt64();
            rule.reviewState = *review;
            rule.createdAt = dates::fromSecondsSince1970(row.getColumn("created_at").getDouble());
            rule.updatedAt = dates::fromSecondsSince1970(row.getColumn("updated_at").getDouble());
            rule.legacyNote = optionalText(row, "legacy_note");
            rules.push_back(std::move(rule));
        });
    });
    return rules;
}

// Terms are settled before rules, because a rule takes its replacement text from a kept term.
// Texts are trimmed on the way out and the stored rows stay unchanged.
VoicePersonalDictionary resolveEffectiveDictionary(SQLite::Database& db,
                                                   const std::optional<VoiceRewriteContext>& context,
                                                   bool includeDefaultTerms, const Environment& environment) {
    std::vector<VoiceLexiconTermRecord> keptTerms;
    for (auto& term : fetchTerms(db)) {
        // Both tests are needed: the state says whether the term may be used at all, the scopes
        // whether it fits this dictation.
        if (term.state == VoiceQualityKnowledgeState::active &&
            VoiceQualityKnowledgeStore::scopesMatch(term.scopes, context)) {
            keptTerms.push_back(std::move(term));
        }
    }
    // Ids on both sides come from canonicalUUID, so a rule finds its term even if the two rows
    // store the id in different letter case.
    std::map<std::string, std::string> keptTermTexts;
    for (const auto& term : keptTerms) keptTermTexts.emplace(term.id, text::trimmed(term.canonicalText));

    std::vector<VoicePersonalDictionaryTerm> terms;
    for (const auto& term : keptTerms) {
        terms.emplace_back(text::trimmed(term.canonicalText), termWeight(term.priority), termNote(term.source),
                           std::vector<std::string>{},
                           VoicePersonalDictionaryTerm::normalizedContextWeights(
                               VoiceQualityKnowledgeStore::contextWeights(term.scopes)));
    }
    std::vector<VoicePersonalDictionaryCorrection> corrections;
    for (const auto& rule : fetchCorrections(db)) {
        // A missing entry means that the term is inactive, out of scope or gone. The rule is then
        // dropped even if it is active itself, so no correction writes a term that was left out.
        const auto target = keptTermTexts.find(rule.targetTermID);
        if (rule.state != VoiceQualityKnowledgeState::active || target == keptTermTexts.end() ||
            !VoiceQualityKnowledgeStore::scopesMatch(rule.scopes, context)) {
            continue;
        }
        // The correction carries the scopes of the rule, not those of its target term, and the
        // rule's confidence is passed on as stored.
        corrections.emplace_back(text::trimmed(rule.observedText), target->second, std::string("V2 已审核纠错"),
                                 rule.confidence,
                                 VoicePersonalDictionaryTerm::normalizedContextWeights(
                                     VoiceQualityKnowledgeStore::contextWeights(rule.scopes)));
    }
    VoicePersonalDictionary dictionary(std::move(terms), std::move(corrections));
    // Leaving here returns the learned and manual entries alone, without loading the default
    // terms.
    if (!includeDefaultTerms) return dictionary;
    return VoicePersonalDictionaryStore::merge(dictionary, VoiceDefaultDictionary::loadTerms(environment));
}

} // namespace knowledge_access

} // namespace kestrova
