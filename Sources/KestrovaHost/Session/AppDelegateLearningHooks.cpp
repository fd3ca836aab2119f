// What the dictation asks of learning and quality knowledge, in the form it takes while the knowledge store does
// not exist: the dictionary comes from the personal dictionary file, milestones are kept in memory for the current
// quality session, and applications waiting for workflow classification are only queued.
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

std::shared_ptr<VoiceQualityKnowledgeStore> AppDelegate::voiceQualityKnowledgeStore() {
    if (!voiceQualityKnowledgeStore_) {
        try {
            voiceQualityKnowledgeStore_ = std::make_shared<VoiceQualityKnowledgeStore>(
                VoiceQualityKnowledgeStore::defaultDatabaseURL(platform_.environment), platform_.environment);
        } catch (const std::exception& error) {
            voiceQualityKnowledgeStore_ = std::shared_ptr<VoiceQualityKnowledgeStore>();
            reportQualityInfrastructureError("knowledge_store_init", error);
        }
    }
    return *voiceQualityKnowledgeStore_;
}

Task<VoicePersonalDictionary> AppDelegate::effectiveDictionaryForVoiceSession(VoiceRewriteContext) {
    // Without the knowledge store the context selects nothing: the user's manual terms with the default terms.
    co_return VoicePersonalDictionaryStore::loadEffectiveDictionary(
        VoicePersonalDictionaryStore::defaultFileURL(platform_.environment), false, platform_.environment);
}

void AppDelegate::recordQualitySessionMilestone(const std::string& milestone,
                                                const std::map<std::string, std::string>& metadata, bool completed) {
    if (!VoiceQualityFeatureFlags::isEnabled(VoiceQualityFeature::qualitySessionV2, *platform_.defaults,
                                             platform_.environment)) {
        return;
    }
    if (!state_.qualitySessionIDForCurrentSession || !state_.qualitySessionStartedAtForCurrentSession) return;

    VoiceQualitySessionMilestone record;
    record.sessionID = *state_.qualitySessionIDForCurrentSession;
    record.startedAt = *state_.qualitySessionStartedAtForCurrentSession;
    record.status = milestone;
    record.metadata = metadata;
    if (completed) record.completedAt = platform_.clock.now();
    if (const std::optional<VoiceRewriteContext>& context = state_.rewriteContextForCurrentSession) {
        record.applicationBundle = context->sourceApplicationBundleIdentifier();
        record.browserDomain = context->browserDomain();
        record.workflowID = VoiceAppWorkflowPolicy::resolvedWorkflow(*context).identifier;
    }
    qualitySessionMilestones_.record(std::move(record));
}

void AppDelegate::scheduleWorkflowLearningIfNeeded(const VoiceRewriteContext& context) {
    const VoiceAppWorkflowResolution resolution = appWorkflowAssignmentStore().resolve(
        context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
        context.focusedElementDescription(), context.focusedTextPreview());
    if (resolution.source != VoiceAppWorkflowResolutionSource::rule || resolution.workflow.identifier != "general") {
        return;
    }
    const std::optional<std::string> bundle =
        VoiceAppWorkflowAssignmentStore::normalizedKey(context.sourceApplicationBundleIdentifier());
    if (!bundle) return;
    // Queued once: the classification that would take it off the queue is not built yet.
    state_.pendingWorkflowLearningBundles.insert(*bundle);
}

} // namespace kestrova
