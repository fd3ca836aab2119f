// Strict readers for the evaluation manifests: listed keys must have their JSON type, required keys must be
// present (null counts as missing), optional keys may be absent or null, unknown keys are ignored. Every failure is
// a KestrovaEvalDecodingError naming the value's path.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova::eval_internal {

json::JSON parseManifest(const std::string& bytes);
const json::JSON& requireObject(const json::JSON& value, const std::string& path);
const json::JSON& requireArray(const json::JSON& object, const std::string& key, const std::string& path);
std::string requireString(const json::JSON& object, const std::string& key, const std::string& path);
bool requireBool(const json::JSON& object, const std::string& key, const std::string& path);
std::optional<std::string> optionalString(const json::JSON& object, const std::string& key, const std::string& path);
// Present and not null: the member; otherwise none. No type check.
const json::JSON* optionalMember(const json::JSON& object, const std::string& key);

} // namespace kestrova::eval_internal
