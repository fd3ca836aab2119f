// What the application shell asks of the desktop: the application object (activation policy, activation,
// termination, the re-open callback), the status item in the menu bar with its menu, modal alerts and small
// utility panels. One simulated implementation (SimulatedApplicationPlatform) plays them here; it records what
// was shown so tests and the headless run can inspect and click it. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Application/Menu.h"

namespace kestrova {

enum class ApplicationActivationPolicy { regular, accessory, prohibited };

class ApplicationObject {
public:
    virtual ~ApplicationObject() = default;
    virtual void setActivationPolicy(ApplicationActivationPolicy policy) = 0;
    virtual ApplicationActivationPolicy activationPolicy() const = 0;
    virtual void activate(bool ignoringOtherApps) = 0;
    // Asks the run loop to end; the shell's termination handler runs first.
    virtual void terminate() = 0;
    // Called when the user opens the application again while it runs (the Dock or the launcher).
    virtual void setReopenHandler(std::function<void()> handler) = 0;
};

enum class StatusItemImagePosition { imageOnly, imageLeading, noImage };

struct StatusItemButton {
    std::optional<std::string> imageName;  // a bundle image; absent when missing
    StatusItemImagePosition imagePosition = StatusItemImagePosition::imageOnly;
    bool scalesImageProportionallyDown = true;
    bool isBordered = false;
    bool isTransparent = true;
    bool showsBorderOnlyWhileMouseInside = false;
    std::string toolTip;
    std::string title;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual StatusItemButton& button() = 0;
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
    virtual std::shared_ptr<Menu> menu() const = 0;
    // The menu's items (titles, states, submenus) were changed in place. A menu bar that reads them when it opens
    // needs nothing; a tray that shows a copy of the menu updates it.
    virtual void menuDidChange() {}
    // Calls `shown` on the main thread once a user can see the item and open its menu: at once where an item shows
    // as soon as it exists (the default); a tray that takes the item later calls it then, or as soon as it knows
    // the item will not be shown (no tray on this desktop). Each callback runs once.
    virtual void whenShown(std::function<void()> shown) { shown(); }
};

class StatusBar {
public:
    virtual ~StatusBar() = default;
    // An item as wide as the bar is high.
    virtual std::shared_ptr<StatusItem> makeSquareStatusItem() = 0;
};

enum class AlertStyle { informational, warning, critical };

struct Alert {
    AlertStyle style = AlertStyle::informational;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttonTitles;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert and waits for the user; answers the index of the button pressed.
    virtual int runModal(const Alert& alert) = 0;
};

// A small titled panel with one label, an optional indeterminate progress bar and one button.
struct UtilityPanelContent {
    std::string title;
    double width = 0;  // content size, points
    double height = 0;
    std::string label;
    double labelFontSize = 13;
    bool showsIndeterminateProgress = false;
    std::string buttonTitle;
    std::function<void()> onButton;
};

class UtilityPanel {
public:
    virtual ~UtilityPanel() = default;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
};

class UtilityPanelPresenter {
public:
    virtual ~UtilityPanelPresenter() = default;
    // Shows the panel centred, key and in front.
    virtual std::shared_ptr<UtilityPanel> show(UtilityPanelContent content) = 0;
};

}  // namespace kestrova
