/*
 * Joins the lines in the order given without looking at includedInReplyContext, so callers filter
 * first; no lines give "".
 */
#include "KestrovaHost/ScreenContext/ScreenReplyCapturedContext.h"

namespace kestrova {

std::string structuredMessages(const std::vector<ScreenReplyCapturedLine>& lines) {
    std::string result;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) result += "\n";
        result += lines[index].speaker + "：" + lines[index].text;
    }
    return result;
}

} // namespace kestrova
