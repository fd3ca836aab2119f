// The status item as a tray indicator (libayatana-appindicator3: a StatusNotifierItem with its menu exported over
// the session bus). The indicator and its GTK menu are made on a later turn of the main queue than the item, so
// start-up never waits for GTK; the tray shows a copy of the item's menu, remade when the menu is set or changes
// (a change to a menu already shown is sent menuChangeDelay seconds later, all changes meanwhile together; titles
// and enabled states change on the entries shown, which keep their ids, while a change of shape remakes the copy).
// Choosing an entry sends the item's action on the main queue. When no tray host (StatusNotifierWatcher) is on the
// session bus, one console line says the menu is not shown (the bus is asked without waiting on the main thread).
// The item counts as shown once the tray has taken it and its first read of the menu was answered (or a second
// after it took it without reading), or when it cannot be shown (no display, no tray, no answer within seconds). Main thread only; needs the GLib main context pumped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class AppIndicatorStatusBar final : public StatusBar {
public:
    // `indicatorID` names the indicator on the bus (one per process); `console` none: the process console.
    AppIndicatorStatusBar(MainQueue& mainQueue, std::string indicatorID = "kestrova",
                          std::shared_ptr<ConsoleSink> console = nullptr);
    ~AppIndicatorStatusBar() override;
    AppIndicatorStatusBar(const AppIndicatorStatusBar&) = delete;
    AppIndicatorStatusBar& operator=(const AppIndicatorStatusBar&) = delete;

    std::shared_ptr<StatusItem> makeSquareStatusItem() override;

    // Remaking the menu (GTK widgets, then the whole layout sent again over the bus) takes milliseconds of the
    // main thread (changing entries in place, a fraction of that), and the menu changes as a dictation ends, just when the main thread puts the text into the
    // field; nobody reads a menu within this time.
    static constexpr double menuChangeDelay = 0.3;

    class Item;

private:
    MainQueue& mainQueue_;
    std::string indicatorID_;
    std::shared_ptr<ConsoleSink> console_;
    std::shared_ptr<Item> item_;
};

} // namespace kestrova
