// Readable failure messages for speculative-rewrite decisions.
#pragma once

#include <ostream>

#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

namespace kestrova {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// printed type.
inline void PrintTo(const VoiceSpeculativeRewriteReconciler::Decision& decision, std::ostream* out) {
    // Decides which optional may be dereferenced: the result for an adopted decision, the reason
    // for a discarded one.
    if (decision.isAdopt()) {
        *out << "adopt \"" << *decision.speculativeResult() << "\"";
    } else {
        *out << "discard " << rawValue(*decision.discardReason());
    }
    *out << " similarity " << decision.similarity();
}

} // namespace kestrova
