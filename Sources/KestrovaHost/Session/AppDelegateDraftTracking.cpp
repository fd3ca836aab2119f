// The session's trusted-draft record: whether a draft read at the next dictation start is this application's own
// earlier output, the recorded text standing in for a field that cannot be read, the suppression window around our
// own writes, and the clearing of the record.
#include <chrono>
#include <cmath>

#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaCore/Insertion/Internal/FieldText.h"

namespace kestrova {

namespace {

constexpr double trustedDraftLifetimeSeconds = 5.0;

double secondsBetween(WallTime earlier, WallTime later) {
    return std::chrono::duration<double>(later - earlier).count();
}

} // namespace

bool AppDelegate::trustedDraftRecordMatches(const TrustedFocusedDraftRecord& record,
                                            const std::optional<RunningApplication>& application) const {
    const std::optional<std::string> bundleIdentifier =
        application ? application->bundleIdentifier : std::optional<std::string>();
    if (record.bundleIdentifier != bundleIdentifier) return false;
    if (application) {
        if (record.processIdentifier != application->processIdentifier) return false;
    } else if (record.processIdentifier) {
        return false;
    }
    return record.mutationGeneration == state_.draftMutationGeneration;
}

bool AppDelegate::isFocusedDraftTrusted(const FocusedDraftSnapshot& draft,
                                        const std::optional<RunningApplication>& application) {
    if (!draft.requiresTrustValidation) return true;
    const std::optional<TrustedFocusedDraftRecord>& record = state_.latestTrustedFocusedDraftRecord;
    if (!record || !trustedDraftRecordMatches(*record, application)) return false;
    // Written as "not within" so that an elapsed time that is not a number fails too.
    if (!(secondsBetween(record->recordedAt, platform_.clock.now()) <= trustedDraftLifetimeSeconds)) return false;
    const std::string current = insertion::lineNormalized(draft.text);
    const std::string recorded = insertion::lineNormalized(record->text);
    if (current.empty() || recorded.empty()) return false;
    // The user may have gone on typing after our text; what we wrote must still open the field unchanged.
    return current.starts_with(recorded);
}

std::optional<std::string> AppDelegate::accumulatedSessionDraft(const std::optional<RunningApplication>& application,
                                                                WallTime referenceDate, const FocusedTargetFacts& now) {
    const std::optional<TrustedFocusedDraftRecord>& record = state_.latestTrustedFocusedDraftRecord;
    if (!record || !trustedDraftRecordMatches(*record, application) || record->text.empty()) return std::nullopt;
    if (secondsBetween(record->recordedAt, referenceDate) > trustedDraftLifetimeSeconds) {
        clearAccumulatedSessionDraft("expired_after_5s", application);
        return std::nullopt;
    }
    if (record->focusedElementSignature && now.focusedElementSignature &&
        *now.focusedElementSignature != *record->focusedElementSignature) {
        clearAccumulatedSessionDraft("focused_element_changed", application);
        return std::nullopt;
    }
    if (record->focusedWindowTitle && now.focusedWindowTitle && *now.focusedWindowTitle != *record->focusedWindowTitle) {
        clearAccumulatedSessionDraft("window_title_changed", application);
        return std::nullopt;
    }
    if (now.editableIsEmpty == std::optional<bool>(true)) {
        clearAccumulatedSessionDraft("editable_became_empty", application);
        return std::nullopt;
    }
    return record->text;
}

void AppDelegate::suppressDraftMutationInvalidation(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return;
    const WallTime until =
        platform_.clock.now() +
        std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
    // Windows only grow: a shorter request never ends one that is already open.
    if (until > state_.draftMutationInvalidationSuppressedUntil) state_.draftMutationInvalidationSuppressedUntil = until;
}

void AppDelegate::clearAccumulatedSessionDraft(const std::string& reason,
                                               const std::optional<RunningApplication>& application) {
    const std::optional<std::string> appName = application ? application->localizedName : std::nullopt;
    std::optional<std::string> bundleIdentifier = application ? application->bundleIdentifier : std::nullopt;
    if (!bundleIdentifier && state_.latestTrustedFocusedDraftRecord) {
        bundleIdentifier = state_.latestTrustedFocusedDraftRecord->bundleIdentifier;
    }
    state_.latestTrustedFocusedDraftRecord.reset();
    // The logger appends on its own queue; nobody waits for the line.
    continuousRewriteDiagnostics().logSimpleEvent("accumulated_session_draft_cleared", reason, appName,
                                                  bundleIdentifier);
}

ContinuousRewriteDiagnosticsLogger& AppDelegate::continuousRewriteDiagnostics() const {
    return platform_.continuousRewriteLogger ? *platform_.continuousRewriteLogger
                                             : ContinuousRewriteDiagnosticsLogger::shared();
}

} // namespace kestrova
