// Why an observed edit of inserted text counts as final.
#pragma once

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names.
enum class VoiceLearningCommitSignal { stableEdit, focusLost, fieldClearedAfterEdit, explicitCommit };

template <>
struct RawValues<VoiceLearningCommitSignal> {
    static constexpr std::array<RawValueCase<VoiceLearningCommitSignal>, 4> cases{{
        {VoiceLearningCommitSignal::stableEdit, "stableEdit"},
        {VoiceLearningCommitSignal::focusLost, "focusLost"},
        {VoiceLearningCommitSignal::fieldClearedAfterEdit, "fieldClearedAfterEdit"},
        {VoiceLearningCommitSignal::explicitCommit, "explicitCommit"},
    }};
};

} // namespace kestrova
