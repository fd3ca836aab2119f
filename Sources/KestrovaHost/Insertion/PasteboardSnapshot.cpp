#include "KestrovaHost/Insertion/PasteboardSnapshot.h"

#include <algorithm>

namespace kestrova {

std::optional<PasteboardSnapshot> PasteboardSnapshot::fromItems(std::optional<std::vector<PasteboardItem>> items) {
    if (!items) return std::nullopt;
    // Putting back only the types that could be read would pass a part for the whole: the rest would be gone for
    // good once our text replaced them.
    for (const PasteboardItem& item : *items) {
        const bool complete = std::all_of(item.representations.begin(), item.representations.end(),
                                          [](const auto& representation) { return representation.second.has_value(); });
        if (!complete) return std::nullopt;
    }
    return PasteboardSnapshot{std::move(*items)};
}

} // namespace kestrova
