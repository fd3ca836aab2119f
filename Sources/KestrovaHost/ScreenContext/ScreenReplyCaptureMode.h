// Which capture built a screen context record: the conversation above a chat input, or a dragged rectangle. The
// raw values are the case names; the diagnostic log writes them as its "captureMode".
#pragma once

#include <array>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class ScreenReplyCaptureMode { replyRegion, mouseRegion };

template <>
struct RawValues<ScreenReplyCaptureMode> {
    static constexpr std::array<RawValueCase<ScreenReplyCaptureMode>, 2> cases{{
        {ScreenReplyCaptureMode::replyRegion, "replyRegion"},
        {ScreenReplyCaptureMode::mouseRegion, "mouseRegion"},
    }};
};

} // namespace kestrova
