/*
 * Decodes the rewrite manifest, checks its content, and translates its texts into the types the
 * rewrite code takes. decode settles JSON shape only and does not call validate, so a caller that
 * wants the content rules has to run validate on the decoded dataset. validate uses the same
 * lookups that later convert variants and languages, so a name it accepts converts without an
 * error afterwards. Shape errors are KestrovaEvalDecodingError, content errors
 * KestrovaEvalCommandError.
 */
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteRecords.h"

#include <set>

#include "KestrovaCore/DeveloperCommands/Internal/EvalDecoding.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

using namespace eval_internal;

namespace {

// Same message format as the shared readers, for the checks below that those readers do not offer;
// their own helper is local to its file.
[[noreturn]] void failShape(const std::string& path, const std::string& what) {
    throw KestrovaEvalDecodingError("manifest " + path + ": " + what);
}

} // namespace

KestrovaEvalRewriteDataset KestrovaEvalRewriteDataset::decode(const std::string& bytes) {
    const auto root = parseManifest(bytes);
    requireObject(root, "");
    const auto& entries = requireArray(root, "entries", "");
    KestrovaEvalRewriteDataset dataset;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string path = "entries[" + std::to_string(i) + "]";
        const auto& object = requireObject(entries[i], path);
        KestrovaEvalRewriteEntry entry;
        entry.id = requireString(object, "id", path);
        entry.sourceText = requireString(object, "sourceText", path);
        // Checked by hand because targets is a required object with free key names. A null counts
        // as missing, as it does for the other required keys.
        const auto* targets = optionalMember(object, "targets");
        if (targets == nullptr) failShape(path + ".targets", "missing required value");
        if (!targets->is_object()) failShape(path + ".targets", "expected an object");
        for (const auto& [name, value] : targets->items()) {
            // The failing key becomes part of the path, for example "entries[0].targets.calm".
            if (!value.is_string()) failShape(path + ".targets." + name, "expected a string");
            entry.targets[name] = value.get<std::string>();
        }
        entry.workflowIdentifier = requireString(object, "workflowIdentifier", path);
        entry.outputLanguage = requireString(object, "outputLanguage", path);
        if (const auto* context = optionalMember(object, "context")) {
            entry.context = KestrovaEvalEntryContext::decode(*context, path + ".context");
        }
        if (const auto* terms = optionalMember(object, "dictionaryTerms")) {
            if (!terms->is_array()) failShape(path + ".dictionaryTerms", "expected an array");
            // Collected separately so that an absent list stays none while an empty array becomes
            // an empty list.
            std::vector<std::string> phrases;
            for (const auto& term : *terms) {
                // The message names the list, not the position of the bad element. A null element
                // fails too, unlike a null in place of the whole list.
                if (!term.is_string()) failShape(path + ".dictionaryTerms", "expected strings");
                phrases.push_back(term.get<std::string>());
            }
            entry.dictionaryTerms = std::move(phrases);
        }
        entry.humanReviewed = requireBool(object, "humanReviewed", path);
        dataset.entries.push_back(std::move(entry));
    }
    return dataset;
}

// Throws at the first broken rule and returns nothing on success. An empty dataset is refused
// before anything else.
void KestrovaEvalRewriteDataset::validate() const {
    using Error = KestrovaEvalCommandError;
    if (entries.empty()) throw Error::invalidManifest("Rewrite manifest 为空");
    std::set<std::string> ids;
    for (const auto& entry : entries) {
        // Runs as a pass of its own, so a duplicate is reported ahead of any other fault in an
        // entry. IDs are compared exactly: "a" and "a " count as different.
        if (!ids.insert(entry.id).second) throw Error::invalidManifest("Rewrite manifest 包含重复 ID");
    }
    for (const auto& entry : entries) {
        // One entry that fails here refuses the whole manifest, for instance one whose
        // humanReviewed is false. Texts are trimmed for the test only; the stored values stay as
        // they were.
        if (!entry.humanReviewed || text::trimmed(entry.id).empty() || text::trimmed(entry.sourceText).empty() ||
            text::trimmed(entry.workflowIdentifier).empty() || entry.targets.empty()) {
            throw Error::invalidManifest(entry.id + " 缺少人工复核、原文、工作流或 target");
        }
        // Called for the error it throws on an unknown value; the result is dropped. The loop
        // below does the same for each target's key.
        KestrovaEvalRewriteVariants::outputLanguage(entry.outputLanguage);
        for (const auto& [variant, expected] : entry.targets) KestrovaEvalRewriteVariants::rewriteStyle(variant);
    }
}

void to_json(json::JSON& out, const KestrovaEvalRewritePrediction& row) {
    out = json::JSON::object();
    out["id"] = row.id;
    out["variant"] = row.variant;
    json::setIfPresent(out, "prediction", row.prediction);
    out["latencyMs"] = row.latencyMs;
    json::setIfPresent(out, "errorType", row.errorType);
    json::setIfPresent(out, "fallbackUsed", row.fallbackUsed);
}

namespace KestrovaEvalRewriteVariants {

VoiceRewriteStyle rewriteStyle(const std::string& variant) {
    // Several names share a style: "faithful", "standard" and "general" all give the standard one.
    // Matching is exact, so "Calm" is refused. A new variant has to be added here, or validate
    // rejects manifests that use it.
    static const std::map<std::string, VoiceRewriteStyle> styles{
        {"faithful", VoiceRewriteStyle::standard},
        {"standard", VoiceRewriteStyle::standard},
        {"general", VoiceRewriteStyle::standard},
        {"socialExpert", VoiceRewriteStyle::socialExpert},
        {"social", VoiceRewriteStyle::socialExpert},
        {"amplifiedSpokesperson", VoiceRewriteStyle::amplifiedSpokesperson},
        {"amplified", VoiceRewriteStyle::amplifiedSpokesperson},
        {"calm", VoiceRewriteStyle::calm},
    };
    const auto found = styles.find(variant);
    if (found == styles.end()) throw KestrovaEvalCommandError::invalidManifest("不支持的 Rewrite variant：" + variant);
    return found->second;
}

VoiceOutputLanguage outputLanguage(const std::string& value) {
    // An unknown value comes back as none and becomes an error, so no language is silently
    // substituted.
    const auto language = fromRawValue<VoiceOutputLanguage>(value);
    if (!language) throw KestrovaEvalCommandError::invalidManifest("不支持的 outputLanguage：" + value);
    return *language;
}

// Builds the rewrite input for one entry. Absent dictionary terms and an absent context are
// replaced by empty ones, so the entry needs neither.
VoiceRewriteContext rewriteContext(const KestrovaEvalRewriteEntry& entry) {
    std::vector<VoicePersonalDictionaryTerm> terms;
    // value_or returns a copy, which the loop keeps alive until it ends. An absent list and an
    // empty one both yield no terms.
    for (const auto& phrase : entry.dictionaryTerms.value_or(std::vector<std::string>{})) {
        terms.emplace_back(phrase, 8);
    }
    // A default context has all six texts absent, so the call below needs no separate case for an
    // entry without one.
    const auto context = entry.context.value_or(KestrovaEvalEntryContext{});
    return VoiceRewriteContext(entry.id, context.sourceApplicationName, context.sourceApplicationBundleIdentifier,
                               context.browserDomain, context.focusedElementRole, context.focusedElementDescription,
                               context.focusedTextPreview, false, VoicePersonalDictionary(std::move(terms), {}));
}

} // namespace KestrovaEvalRewriteVariants

} // namespace kestrova
