#include "KestrovaHost/Insertion/PasteboardSnapshot.h"

namespace kestrova {

PasteboardSnapshot::PasteboardSnapshot(const Pasteboard& pasteboard) {
    auto current = pasteboard.pasteboardItems();
    if (!current) return;
    for (const PasteboardItem& item : *current) {
        PasteboardItem copy;
        for (const auto& representation : item.representations) {
            if (representation.second) copy.representations.push_back(representation);
        }
        items.push_back(std::move(copy));
    }
}

} // namespace kestrova
