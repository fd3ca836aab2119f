// Menus and their items as the menu bar shows them: titles, enabled and checked states, key equivalents, a
// represented object, submenus, and an action name sent to a target when the user chooses the item.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

class MenuItem;

// What a menu item's action is sent to (the application delegate). Targets are not owned by their items.
class MenuActionTarget {
public:
    virtual ~MenuActionTarget() = default;
    virtual void performMenuAction(const std::string& action, MenuItem& sender) = 0;
};

class Menu;

enum class MenuItemState { off, on };

class MenuItem {
public:
    MenuItem(std::string title, std::string action = {}, std::string keyEquivalent = {});
    static std::shared_ptr<MenuItem> separator();

    bool isSeparator() const { return isSeparator_; }

    std::string title;
    // Empty: the item has no action (it only opens its submenu, or does nothing).
    std::string action;
    // One character; with the platform's default Command modifier when not empty.
    std::string keyEquivalent;
    bool isEnabled = true;
    MenuItemState state = MenuItemState::off;
    std::optional<std::string> representedObject;
    std::shared_ptr<Menu> submenu;
    MenuActionTarget* target = nullptr;

private:
    bool isSeparator_ = false;
};

class Menu {
public:
    explicit Menu(std::string title = {});

    const std::string& title() const { return title_; }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    void addItem(std::shared_ptr<MenuItem> item);
    void removeAllItems();
    // The first item with this title, searched in this menu only.
    std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;

private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

// What choosing an item does: its action goes to its target when the item is enabled and has both. Answers
// whether the action was sent.
bool chooseMenuItem(MenuItem& item);

}  // namespace kestrova
