// Feeds arbitrary bytes to the workflow stores as every stored value they read: the learned assignments' data,
// and the bytes parsed as JSON for the manual overrides and the per-workflow styles. Reading never fails, resolves
// to a workflow of the table, leaves the stored values in place, and a learned assignment that decodes is written
// back unchanged by the next save of another application.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Rewriting/VoiceWorkflowRewriteStyleStore.h"
#include "KestrovaCore/Shared/JSON.h"

namespace {

using namespace kestrova;
using fuzz::check;

constexpr const char* overridesKey = "appWorkflowManualOverrides";
constexpr const char* learnedKey = "appWorkflowLearnedAssignments";
constexpr const char* stylesKey = "workflowRewriteStyles";

void fuzzStores(std::string_view input) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    defaults->setData(learnedKey, bytes);
    const auto parsed = json::parse(input);
    if (parsed) {
        defaults->set(overridesKey, *parsed);
        defaults->set(stylesKey, *parsed);
    }
    ManualClock clock;
    const VoiceAppWorkflowAssignmentStore assignments(defaults, overridesKey, learnedKey, clock);
    const VoiceWorkflowRewriteStyleStore styles(defaults, stylesKey);

    std::vector<std::string> bundles = {"com.example.app"};
    if (parsed && parsed->is_object()) {
        for (const auto& [key, value] : parsed->items()) bundles.push_back(key);
    }
    for (const auto& bundle : bundles) {
        const auto resolution = assignments.resolve("App", bundle, std::nullopt, std::nullopt);
        check(VoiceAppWorkflowPolicy::workflow(std::string_view(resolution.workflow.identifier)) == resolution.workflow);
        static_cast<void>(assignments.manualOverrideIdentifier(bundle));
        static_cast<void>(assignments.learnedAssignment(bundle));
        static_cast<void>(styles.style(bundle, VoiceRewriteStyle::calm));
    }
    check(defaults->dataForKey(learnedKey) == bytes);
    // Storing null removes the key, as every store of defaults does.
    if (parsed) check(defaults->object(overridesKey) == (parsed->is_null() ? std::nullopt : parsed));

    // Saving another application keeps every learned entry that was readable.
    std::vector<std::pair<std::string, VoiceLearnedAppWorkflowAssignment>> readable;
    for (const auto& bundle : bundles) {
        if (const auto key = VoiceAppWorkflowAssignmentStore::normalizedKey(bundle)) {
            if (auto assignment = assignments.learnedAssignment(*key)) readable.emplace_back(*key, *assignment);
        }
    }
    assignments.saveLearnedAssignment("fuzz.other.application", std::nullopt, "social", 0.5, std::nullopt);
    check(assignments.learnedAssignment("fuzz.other.application").has_value());
    for (const auto& [key, assignment] : readable) {
        if (key == "fuzz.other.application") continue;
        const auto again = assignments.learnedAssignment(key);
        check(again.has_value() && again->workflowIdentifier == assignment.workflowIdentifier &&
              again->appName == assignment.appName && again->reason == assignment.reason);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzStores(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
