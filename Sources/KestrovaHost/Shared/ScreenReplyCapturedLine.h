// One recognised line of a screen capture as the screen-reply diagnostics write it: speaker, text, confidence and
// the line's box in captured-image pixels. All keys are always written.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

struct ScreenReplyCapturedLine {
    std::string speaker;
    std::string text;
    float confidence = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool includedInReplyContext = false;

    // None when a number is not finite.
    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova
