// Per-application workflow choices kept in the user defaults: the user's manual override and the classifier's
// learned assignment, keyed by the trimmed, lower-cased bundle identifier; resolving tries the override, then the
// learned assignment, then the keyword rules.
//
// Every operation reads the stored value afresh and every write replaces the whole stored dictionary, so writers
// belong on one thread (the main thread); reads may happen on any thread. Unreadable stored values read as empty and
// nothing reports an error: a write the defaults cannot persist is reported on the console and left to the defaults.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowResolution.h"
#include "KestrovaCore/Rewriting/VoiceLearnedAppWorkflowAssignment.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

class VoiceAppWorkflowAssignmentStore {
public:
    // The keys the application keeps its assignments under.
    static constexpr const char* standardManualOverridesKey = "appWorkflowManualOverrides";
    static constexpr const char* standardLearnedAssignmentsKey = "appWorkflowLearnedAssignments";

    // `clock` dates learned assignments.
    VoiceAppWorkflowAssignmentStore(std::shared_ptr<UserDefaults> defaults, std::string manualOverridesKey,
                                    std::string learnedAssignmentsKey, const Clock& clock = systemClock());

    const std::string& manualOverridesKey() const { return manualOverridesKey_; }
    const std::string& learnedAssignmentsKey() const { return learnedAssignmentsKey_; }

    // Manual override, else learned assignment, else the keyword rules (never the process-wide hook). A stored
    // identifier the workflow table does not know is skipped.
    VoiceAppWorkflowResolution resolve(const std::optional<std::string>& appName,
                                       const std::optional<std::string>& bundleIdentifier,
                                       const std::optional<std::string>& focusedElementDescription,
                                       const std::optional<std::string>& focusedTextPreview) const;

    // The stored override as stored, unchecked against the workflow table.
    std::optional<std::string> manualOverrideIdentifier(const std::optional<std::string>& bundleIdentifier) const;
    std::optional<VoiceLearnedAppWorkflowAssignment> learnedAssignment(
        const std::optional<std::string>& bundleIdentifier) const;

    // Ignored for an unknown workflow identifier or a blank bundle identifier; `appName` is not stored.
    void saveManualOverride(const std::string& workflowIdentifier, const std::string& bundleIdentifier,
                            const std::optional<std::string>& appName = std::nullopt) const;
    void clearManualOverride(const std::string& bundleIdentifier) const;
    // Ignored for an unknown workflow identifier or a blank bundle identifier. The confidence is clamped to 0...1
    // (a value that is not a number is not stored); the assignment is dated now and replaces any older one.
    void saveLearnedAssignment(const std::string& bundleIdentifier, const std::optional<std::string>& appName,
                               const std::string& workflowIdentifier, double confidence,
                               const std::optional<std::string>& reason) const;

    // The storage key of a bundle identifier: trimmed and lower-cased; none when absent or blank.
    static std::optional<std::string> normalizedKey(const std::optional<std::string>& bundleIdentifier);

private:
    std::map<std::string, std::string> manualOverrides() const;
    std::map<std::string, VoiceLearnedAppWorkflowAssignment> learnedAssignments() const;

    std::shared_ptr<UserDefaults> defaults_;
    std::string manualOverridesKey_;
    std::string learnedAssignmentsKey_;
    const Clock& clock_;
};

} // namespace kestrova
