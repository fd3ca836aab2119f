// A copy of everything on the pasteboard (every item with every type whose data can be read), to put back later.
#pragma once

#include <optional>
#include <vector>

#include "KestrovaPlatform/Pasteboard/Pasteboard.h"

namespace kestrova {

struct PasteboardSnapshot {
    // None when the pasteboard's item list cannot be read: then nothing could be put back, so whoever asked must
    // leave the pasteboard alone. An empty pasteboard gives an empty snapshot.
    static std::optional<PasteboardSnapshot> take(const Pasteboard& pasteboard);

    std::vector<PasteboardItem> items;
};

} // namespace kestrova
