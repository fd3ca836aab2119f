/*
 * Builds menus and carries out the choice of an item. Separators are ordinary items with a private
 * mark, which both the title search and chooseMenuItem check.
 */
#include "KestrovaPlatform/Application/Menu.h"

namespace kestrova {

MenuItem::MenuItem(std::string title, std::string action, std::string keyEquivalent)
    : title(std::move(title)), action(std::move(action)), keyEquivalent(std::move(keyEquivalent)) {}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>("");
    item->isSeparator_ = true;
    item->isEnabled = false;
    return item;
}

Menu::Menu(std::string title) : title_(std::move(title)) {}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    // Null items are dropped here, so itemWithTitle can dereference each entry unchecked.
    if (item) {
        items_.push_back(std::move(item));
    }
}

void Menu::removeAllItems() { items_.clear(); }

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& title) const {
    for (const auto& item : items_) {
        if (!item->isSeparator() && item->title == title) {
            return item;
        }
    }
    return nullptr;
}

bool chooseMenuItem(MenuItem& item) {
    if (item.isSeparator() || !item.isEnabled || item.action.empty() || item.target == nullptr) {
        return false;
    }
    // The target is a raw pointer, so it must still be alive here. True means sent, not that the
    // target acted on it.
    item.target->performMenuAction(item.action, item);
    return true;
}

}  // namespace kestrova
