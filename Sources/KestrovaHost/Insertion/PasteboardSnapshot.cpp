#include "KestrovaHost/Insertion/PasteboardSnapshot.h"

namespace kestrova {

std::optional<PasteboardSnapshot> PasteboardSnapshot::take(const Pasteboard& pasteboard) {
    auto current = pasteboard.pasteboardItems();
    if (!current) return std::nullopt;
    PasteboardSnapshot snapshot;
    for (const PasteboardItem& item : *current) {
        PasteboardItem copy;
        for (const auto& representation : item.representations) {
            if (representation.second) copy.representations.push_back(representation);
        }
        snapshot.items.push_back(std::move(copy));
    }
    return snapshot;
}

} // namespace kestrova
