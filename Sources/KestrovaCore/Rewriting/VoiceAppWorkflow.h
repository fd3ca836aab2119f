// The five application workflows the rewriting adapts to, and the rewrite profile each one carries.
#pragma once

#include <string>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names; the JSON form is the raw value.
enum class VoiceApplicationRewriteProfile { general, agentCollaboration, socialConversation, emailReply, workChat };

template <>
struct RawValues<VoiceApplicationRewriteProfile> {
    static constexpr std::array<RawValueCase<VoiceApplicationRewriteProfile>, 5> cases{{
        {VoiceApplicationRewriteProfile::general, "general"},
        {VoiceApplicationRewriteProfile::agentCollaboration, "agentCollaboration"},
        {VoiceApplicationRewriteProfile::socialConversation, "socialConversation"},
        {VoiceApplicationRewriteProfile::emailReply, "emailReply"},
        {VoiceApplicationRewriteProfile::workChat, "workChat"},
    }};
};

// The profile's prompt hint (Chinese only, whatever the interface language).
std::string_view promptHint(VoiceApplicationRewriteProfile profile);

struct VoiceAppWorkflow {
    std::string identifier;
    std::string title;
    VoiceApplicationRewriteProfile profile = VoiceApplicationRewriteProfile::general;
    std::string promptHint;

    bool operator==(const VoiceAppWorkflow&) const = default;
};

} // namespace kestrova
