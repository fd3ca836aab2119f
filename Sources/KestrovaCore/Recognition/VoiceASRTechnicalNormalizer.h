// Fixes the developer vocabulary the cloud recogniser tends to mishear (split identifiers, spoken symbols,
// homophones). One rule applies to every dictation; the rest only when the dictation targets the
// agent-collaboration workflow. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

class VoiceRewriteContext;

struct VoiceASRTechnicalNormalizer {
    // Never trims and never fails; text that no rule matches comes back unchanged. Without a context only the
    // general rule runs.
    static std::string normalize(std::string_view text, const VoiceRewriteContext* context = nullptr);
};

} // namespace kestrova
