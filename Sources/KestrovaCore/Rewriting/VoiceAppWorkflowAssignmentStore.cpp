/*
 * Stores and resolves the workflow chosen for an application, with UserDefaults as the only state
 * that changes. Saving checks the workflow identifier, normalises the bundle identifier, reads the
 * stored dictionary, changes one entry and writes it all back. Resolving uses the same normalised
 * key to look for a manual choice and then a learned one, and otherwise returns the keyword
 * result. The two dictionaries have different stored forms: manual choices are a plain dictionary,
 * learned ones are JSON text kept as binary data.
 */
#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "KestrovaCore/Rewriting/Internal/StoredDictionaries.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {

using rewriting_internal::storedTextDictionary;
using rewriting_internal::writeReportingFailure;

namespace {

// Checked before saving, so that a new entry names a workflow that resolve can look up.
bool isKnownWorkflow(const std::string& identifier) {
    return VoiceAppWorkflowPolicy::workflow(std::string_view(identifier)).has_value();
}

} // namespace

// The clock is held by reference and must outlive the store. The defaults pointer must not be
// null, because the operations dereference it without a test.
VoiceAppWorkflowAssignmentStore::VoiceAppWorkflowAssignmentStore(std::shared_ptr<UserDefaults> defaults,
                                                                 std::string manualOverridesKey,
                                                                 std::string learnedAssignmentsKey, const Clock& clock)
    : defaults_(std::move(defaults)),
      manualOverridesKey_(std::move(manualOverridesKey)),
      learnedAssignmentsKey_(std::move(learnedAssignmentsKey)),
      clock_(clock) {}

std::optional<std::string> VoiceAppWorkflowAssignmentStore::normalizedKey(
    const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return std::nullopt;
    // Saving and lookup both pass through here, so " Com.Example.App " and "com.example.app" reach
    // the same entry.
    std::string key = text::lowercased(text::trimmed(*bundleIdentifier));
    if (key.empty()) return std::nullopt;
    return key;
}

VoiceAppWorkflowResolution VoiceAppWorkflowAssignmentStore::resolve(
    const std::optional<std::string>& appName, const std::optional<std::string>& bundleIdentifier,
    const std::optional<std::string>& focusedElementDescription,
    const std::optional<std::string>& focusedTextPreview) const {
    // Computed before the stored choices are read, and returned when neither of them yields a
    // known workflow.
    VoiceAppWorkflow ruleWorkflow =
        VoiceAppWorkflowPolicy::workflow(appName, bundleIdentifier, focusedElementDescription, focusedTextPreview);
    if (const auto key = normalizedKey(bundleIdentifier)) {
        const auto overrides = manualOverrides();
        if (const auto found = overrides.find(*key); found != overrides.end()) {
            // An override with an unknown identifier does not end the search: if the learned entry
            // says "social" with confidence 0.8, the result is the social workflow, source
            // learned, confidence 0.8.
            if (auto workflow = VoiceAppWorkflowPolicy::workflow(std::string_view(found->second))) {
                // A manual choice counts as certain, so its confidence is fixed at 1.0; a learned
                // one returns its stored confidence.
                return {std::move(*workflow), VoiceAppWorkflowResolutionSource::manual, 1.0};
            }
        }
        const auto learned = learnedAssignments();
        if (const auto found = learned.find(*key); found != learned.end()) {
            if (auto workflow = VoiceAppWorkflowPolicy::workflow(std::string_view(found->second.workflowIdentifier))) {
                return {std::move(*workflow), VoiceAppWorkflowResolutionSource::learned, found->second.confidence};
            }
        }
    }
    // Keyword rules produce no confidence, so the field stays empty instead of holding a number
    // that could pass for a measured one.
    return {std::move(ruleWorkflow), VoiceAppWorkflowResolutionSource::rule, std::nullopt};
}

std::optional<std::string> VoiceAppWorkflowAssignmentStore::manualOverrideIdentifier(
    const std::optional<std::string>& bundleIdentifier) const {
    const auto key = normalizedKey(bundleIdentifier);
    if (!key) return std::nullopt;
    const auto overrides = manualOverrides();
    const auto found = overrides.find(*key);
    if (found == overrides.end()) return std::nullopt;
    return found->second;
}

std::optional<VoiceLearnedAppWorkflowAssignment> VoiceAppWorkflowAssignmentStore::learnedAssignment(
    const std::optional<std::string>& bundleIdentifier) const {
    const auto key = normalizedKey(bundleIdentifier);
    if (!key) return std::nullopt;
    auto learned = learnedAssignments();
    const auto found = learned.find(*key);
    if (found == learned.end()) return std::nullopt;
    // The map is a local copy and not const, so its entry can be moved out instead of copied.
    return std::move(found->second);
}

void VoiceAppWorkflowAssignmentStore::saveManualOverride(const std::string& workflowIdentifier,
                                                         const std::string& bundleIdentifier,
                                                         const std::optional<std::string>& /*appName*/) const {
    if (!isKnownWorkflow(workflowIdentifier)) return;
    const auto key = normalizedKey(bundleIdentifier);
    if (!key) return;
    // The other applications' overrides must be read first, because the write below replaces the
    // whole dictionary.
    auto overrides = manualOverrides();
    overrides[*key] = workflowIdentifier;
    writeReportingFailure(*defaults_, manualOverridesKey_, nlohmann::json(overrides));
}

void VoiceAppWorkflowAssignmentStore::clearManualOverride(const std::string& bundleIdentifier) const {
    const auto key = normalizedKey(bundleIdentifier);
    if (!key) return;
    auto overrides = manualOverrides();
    overrides.erase(*key);
    // Written back even when the key had no entry; removing the last override leaves an empty
    // dictionary under the key.
    writeReportingFailure(*defaults_, manualOverridesKey_, nlohmann::json(overrides));
}

void VoiceAppWorkflowAssignmentStore::saveLearnedAssignment(const std::string& bundleIdentifier,
                                                            const std::optional<std::string>& appName,
                                                            const std::string& workflowIdentifier, double confidence,
                                                            const std::optional<std::string>& reason) const {
    if (!isKnownWorkflow(workflowIdentifier)) return;
    const auto key = normalizedKey(bundleIdentifier);
    if (!key) return;
    auto learned = learnedAssignments();
    VoiceLearnedAppWorkflowAssignment assignment;
    // The entry carries the normalised key, not the caller's spelling, so it agrees with the map
    // key it is stored under.
    assignment.bundleIdentifier = *key;
    assignment.appName = appName;
    assignment.workflowIdentifier = workflowIdentifier;
    // At or below 0 becomes 0 and above 1 becomes 1; NaN passes through and fails to encode below.
    assignment.confidence = confidence <= 0 ? 0.0 : (confidence > 1 ? 1.0 : confidence);
    assignment.reason = reason;
    assignment.updatedAt = clock_.now();
    // An older entry is replaced as a whole, so an absent appName or reason also clears the
    // earlier one.
    learned.insert_or_assign(*key, std::move(assignment));

    std::string encoded;
    // Encoding finishes before the defaults are touched. If it throws, the function returns early
    // and the stored assignments stay as they were.
    try {
        nlohmann::json document = nlohmann::json::object();
        for (const auto& [name, entry] : learned) document[name] = entry.toJSON();
        encoded = json::compact(document);
    } catch (const std::exception& error) {
        console()->writeErrorLine("[Settings] learned workflow assignment not saved: " + std::string(error.what()));
        return;
    }
    // The JSON text is wrapped as binary because learnedAssignments reads this key with
    // dataForKey; a change of form must be made on both sides.
    writeReportingFailure(*defaults_, learnedAssignmentsKey_,
                          nlohmann::json::binary(std::vector<std::uint8_t>(encoded.begin(), encoded.end())));
}

std::map<std::string, std::string> VoiceAppWorkflowAssignmentStore::manualOverrides() const {
    return storedTextDictionary(*defaults_, manualOverridesKey_);
}

std::map<std::string, VoiceLearnedAppWorkflowAssignment> VoiceAppWorkflowAssignmentStore::learnedAssignments() const {
    const auto data = defaults_->dataForKey(learnedAssignmentsKey_);
    if (!data) return {};
    // The view borrows the bytes of data, which therefore has to stay alive until the parse is
    // done.
    const auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed || !parsed->is_object()) return {};
    std::map<std::string, VoiceLearnedAppWorkflowAssignment> result;
    // One entry that fromJSON rejects with std::invalid_argument empties the whole result, much as
    // storedTextDictionary does for a value that is no text. Other exception types are not caught
    // here.
    try {
        for (const auto& [name, value] : parsed->items()) {
            result.emplace(name, VoiceLearnedAppWorkflowAssignment::fromJSON(value));
        }
    } catch (const std::invalid_argument&) {
        return {};
    }
    return result;
}

} // namespace kestrova
