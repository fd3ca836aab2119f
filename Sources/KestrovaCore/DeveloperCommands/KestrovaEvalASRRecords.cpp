#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/Internal/EvalDecoding.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"

namespace kestrova {

using namespace eval_internal;

std::filesystem::path KestrovaEvalASREntry::resolvedAudioPath(const std::filesystem::path& audioRoot) const {
    const std::filesystem::path relative(audio);
    const auto normal = relative.lexically_normal();
    const bool leaves = relative.is_absolute() || normal.empty() || *normal.begin() == ".." || normal == ".";
    if (leaves) {
        throw KestrovaEvalCommandError::invalidManifest(id + " 的 audio 路径超出音频目录：" + audio);
    }
    return standardized(audioRoot / normal);
}

KestrovaEvalASRDataset KestrovaEvalASRDataset::decode(const std::string& bytes) {
    const auto root = parseManifest(bytes);
    requireObject(root, "");
    const auto& entries = requireArray(root, "entries", "");
    KestrovaEvalASRDataset dataset;
    for (std::size_t i = 0; i < entries.size(); ++i) {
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
    out["words"] = json::JSON::array();
    for (const auto& word : segment.words) out["words"].push_back(word);
}

void to_json(json::JSON& out, const KestrovaEvalASRBoundaryRow& row) {
    out = json::JSON::object();
    out["id"] = row.id;
    out["audio"] = row.audio;
    out["segments"] = json::JSON::array();
    for (const auto& segment : row.segments) out["segments"].push_back(segment);
}

} // namespace kestrova
