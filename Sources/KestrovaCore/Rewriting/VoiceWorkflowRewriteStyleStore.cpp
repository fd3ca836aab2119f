/*
 * Looks up and stores a rewrite style per workflow on top of a shared defaults object. Reading
 * tries the stored entry first, then the built-in choice for the identifier, then the caller's
 * default. Nothing is cached between calls, so a saved or removed value is seen by the next
 * lookup.
 */
#include "KestrovaCore/Rewriting/VoiceWorkflowRewriteStyleStore.h"

#include "KestrovaCore/Rewriting/Internal/StoredDictionaries.h"

namespace kestrova {

// `defaults` must not be null: each operation dereferences it without a check.
VoiceWorkflowRewriteStyleStore::VoiceWorkflowRewriteStyleStore(std::shared_ptr<UserDefaults> defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

VoiceRewriteStyle VoiceWorkflowRewriteStyleStore::style(const std::string& workflowIdentifier,
                                                        VoiceRewriteStyle defaultStyle) const {
    const auto styles = rewriting_internal::storedTextDictionary(*defaults_, key_);
    if (const auto found = styles.find(workflowIdentifier); found != styles.end()) {
        // Exactly the four raw values: older stored style names are not read here.
        if (const auto stored = fromRawValue<VoiceRewriteStyle>(found->second)) return *stored;
    }
    // Also reached when an entry exists but its text is not a known style, so an unreadable value
    // behaves like none.
    if (workflowIdentifier == "agent-collaboration" || workflowIdentifier == "email-reply" ||
        workflowIdentifier == "work-chat") {
        return VoiceRewriteStyle::standard;
    }
    if (workflowIdentifier == "social") return VoiceRewriteStyle::socialExpert;
    return defaultStyle;
}

void VoiceWorkflowRewriteStyleStore::save(VoiceRewriteStyle style, const std::string& workflowIdentifier) const {
    // Starts from the stored dictionary so the other workflows keep their entries; if that value
    // reads as empty, the write leaves this entry alone in it.
    auto styles = rewriting_internal::storedTextDictionary(*defaults_, key_);
    styles[workflowIdentifier] = std::string(rawValue(style));
    rewriting_internal::writeReportingFailure(*defaults_, key_, nlohmann::json(styles));
}

void VoiceWorkflowRewriteStyleStore::reset() const { rewriting_internal::removeReportingFailure(*defaults_, key_); }

} // namespace kestrova
