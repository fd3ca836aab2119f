/*
 * Decodes the ASR manifest into entries, maps an entry's audio text to a path confined to the
 * audio root, and encodes the result rows as JSON. Decoding checks shape and types; the
 * confinement check is separate and runs when resolvedAudioPath is called. The boundary encoders
 * nest, a row writing its segments and a segment its words.
 */
#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"

#include <algorithm>
#include <system_error>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/Internal/EvalDecoding.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"

namespace kestrova {

using namespace eval_internal;

std::filesystem::path KestrovaEvalASREntry::resolvedAudioPath(const std::filesystem::path& audioRoot) const {
    const std::filesystem::path relative(audio);
    // Normalising first moves any surplus ".." to the front: "a/../../b" becomes "../b", while
    // "a/../b" becomes "b". Looking at the first component is then enough to see whether the text
    // climbs out.
    const auto normal = relative.lexically_normal();
    // The empty test must precede the look at the first component, since an empty path has none to
    // dereference. A result of "." names the root folder itself, not a recording.
    const bool leaves = relative.is_absolute() || normal.empty() || *normal.begin() == ".." || normal == ".";
    const auto refuse = [this] {
        return KestrovaEvalCommandError::invalidManifest(id + " 的 audio 路径超出音频目录：" + audio);
    };
    if (leaves) throw refuse();
    const auto spelt = standardized(audioRoot / normal);
    // A link inside the root may lead anywhere: what counts is where the path really ends. A path that cannot be
    // resolved (a missing file, a folder that cannot be searched) is left to the read, which fails the same way.
    std::error_code error;
    const auto root = std::filesystem::weakly_canonical(audioRoot, error);
    if (error) return spelt;
    const auto resolved = std::filesystem::weakly_canonical(spelt, error);
    if (error) return spelt;
    // Compares whole components, not characters: with the root /data/audio, the path
    // /data/audio2/x.wav differs at the last root component and is refused, although its text
    // starts with the root's. Both sides are canonical, so a root that is itself reached through a
    // link still matches.
    const bool inside = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end();
    if (!inside) throw refuse();
    return resolved;
}

KestrovaEvalASRDataset KestrovaEvalASRDataset::decode(const std::string& bytes) {
    // Kept as a local for the whole decode, because entries and object below are references into
    // it.
    const auto root = parseManifest(bytes);
    requireObject(root, "");
    const auto& entries = requireArray(root, "entries", "");
    KestrovaEvalASRDataset dataset;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Position for error messages, counted from zero: the third entry is "entries[2]". The
        // first bad entry aborts the decode, so no partial dataset is returned.
        const std::string path = "entries[" + std::to_string(i) + "]";
        const auto& object = requireObject(entries[i], path);
        KestrovaEvalASREntry entry;
        entry.id = requireString(object, "id", path);
        entry.audio = requireString(object, "audio", path);
        entry.workflowIdentifier = optionalString(object, "workflowIdentifier", path);
        entry.humanReviewed = requireBool(object, "humanReviewed", path);
        if (const auto* context = optionalMember(object, "context")) {
            entry.context = KestrovaEvalEntryContext::decode(*context, path + ".context");
        }
        dataset.entries.push_back(std::move(entry));
    }
    return dataset;
}

void to_json(json::JSON& out, const KestrovaEvalASRPrediction& row) {
    out = json::JSON::object();
    out["id"] = row.id;
    out["audio"] = row.audio;
    json::setIfPresent(out, "transcript", row.transcript);
    out["latencyMs"] = row.latencyMs;
    json::setIfPresent(out, "errorType", row.errorType);
    json::setIfPresent(out, "errorMessage", row.errorMessage);
    json::setIfPresent(out, "errorCode", row.errorCode);
}

void to_json(json::JSON& out, const KestrovaEvalASRBoundarySegment::Word& word) {
    out = json::JSON::object();
    out["text"] = word.text;
    out["startTimeMs"] = word.startTimeMs;
    out["endTimeMs"] = word.endTimeMs;
    json::setIfPresent(out, "stableFlag", word.stableFlag);
}

void to_json(json::JSON& out, const KestrovaEvalASRBoundarySegment& segment) {
    out = json::JSON::object();
    out["index"] = segment.index;
    out["startTimeMs"] = segment.startTimeMs;
    out["endTimeMs"] = segment.endTimeMs;
    out["text"] = segment.text;
    // Set before the loop so that a segment without words still carries an empty array under this
    // key.
    out["words"] = json::JSON::array();
    for (const auto& word : segment.words) out["words"].push_back(word);
}

void to_json(json::JSON& out, const KestrovaEvalASRBoundaryRow& row) {
    out = json::JSON::object();
    out["id"] = row.id;
    out["audio"] = row.audio;
    // As with words above, a row without segments gets an empty array.
    out["segments"] = json::JSON::array();
    for (const auto& segment : row.segments) out["segments"].push_back(segment);
}

} // namespace kestrova
