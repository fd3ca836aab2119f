/*
 * Checks the shape of manifest JSON and hands back its values, turning a mismatch into a
 * KestrovaEvalDecodingError. Decoding runs from parseManifest through requireObject to the per-key
 * readers, which look up one key and then test its type. The path argument plays no part in the
 * lookup: callers pass the position reached so far, and it ends up in the error text.
 */
#include "KestrovaCore/DeveloperCommands/Internal/EvalDecoding.h"

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"

namespace kestrova::eval_internal {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw KestrovaEvalDecodingError("manifest " + path + ": " + what);
}

// At the top level path is empty and the key stands alone, as in "entries"; deeper down,
// "entries[2]" and "humanReviewed" give "entries[2].humanReviewed".
std::string member(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Returns a reference into object, so the caller has to keep the parsed document alive while it
// uses the result. requireArray passes the same reference on.
const json::JSON& requireMember(const json::JSON& object, const std::string& key, const std::string& path) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) fail(member(path, key), "missing required value");
    return *found;
}

} // namespace

json::JSON parseManifest(const std::string& bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) throw KestrovaEvalDecodingError("manifest is not valid JSON");
    return *parsed;
}

const json::JSON& requireObject(const json::JSON& value, const std::string& path) {
    if (!value.is_object()) fail(path.empty() ? "(top level)" : path, "expected an object");
    return value;
}

const json::JSON& requireArray(const json::JSON& object, const std::string& key, const std::string& path) {
    const auto& value = requireMember(object, key, path);
    if (!value.is_array()) fail(member(path, key), "expected an array");
    return value;
}

std::string requireString(const json::JSON& object, const std::string& key, const std::string& path) {
    const auto& value = requireMember(object, key, path);
    if (!value.is_string()) fail(member(path, key), "expected a string");
    return value.get<std::string>();
}

bool requireBool(const json::JSON& object, const std::string& key, const std::string& path) {
    const auto& value = requireMember(object, key, path);
    if (!value.is_boolean()) fail(member(path, key), "expected a boolean");
    return value.get<bool>();
}

const json::JSON* optionalMember(const json::JSON& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    // Points into object, so it must not outlive that value.
    return &*found;
}

std::optional<std::string> optionalString(const json::JSON& object, const std::string& key, const std::string& path) {
    const auto* value = optionalMember(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) fail(member(path, key), "expected a string");
    return value->get<std::string>();
}

} // namespace kestrova::eval_internal
