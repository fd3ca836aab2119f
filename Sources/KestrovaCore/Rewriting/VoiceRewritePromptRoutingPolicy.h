// Chooses the prompt mode of a dictation rewrite. Every request is routed to the full prompt today; the fast mode
// stays a valid value that stored plans and the timeout policy still understand.
#pragma once

#include <string_view>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewritePromptPlan.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova {

struct VoiceRewritePromptRoutingPolicy {
    static constexpr VoiceRewritePromptMode mode(std::string_view /*text*/, std::string_view /*operation*/,
                                                 VoiceOutputLanguage /*outputLanguage*/, VoiceRewriteStyle /*style*/,
                                                 const VoiceRewriteContext& /*context*/) {
        return VoiceRewritePromptMode::full;
    }
};

} // namespace kestrova
