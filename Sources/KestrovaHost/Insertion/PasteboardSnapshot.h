// A copy of everything on the pasteboard (every item with every type and its data), to put back later.
#pragma once

#include <optional>
#include <vector>

#include "KestrovaPlatform/Pasteboard/Pasteboard.h"

namespace kestrova {

struct PasteboardSnapshot {
    // The snapshot of items read from the pasteboard (Pasteboard::readItems). None when the pasteboard cannot be
    // copied whole: its item list (none), or the data of any type it lists, could not be read. Then nothing complete
    // could be put back, so whoever asked must leave the pasteboard alone. An empty pasteboard gives an empty snapshot.
    static std::optional<PasteboardSnapshot> fromItems(std::optional<std::vector<PasteboardItem>> items);

    std::vector<PasteboardItem> items;
};

} // namespace kestrova
