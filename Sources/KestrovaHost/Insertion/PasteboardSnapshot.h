// A copy of everything on the pasteboard (every item with every type whose data can be read), to put back later.
#pragma once

#include <vector>

#include "KestrovaPlatform/Pasteboard/Pasteboard.h"

namespace kestrova {

struct PasteboardSnapshot {
    explicit PasteboardSnapshot(const Pasteboard& pasteboard);
    PasteboardSnapshot() = default;

    std::vector<PasteboardItem> items;
};

} // namespace kestrova
