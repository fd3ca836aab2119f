// The status item in the desktop's tray: a StatusNotifierItem with its menu (com.canonical.dbusmenu) exported over
// the session bus by a thread of its own, which answers the tray from a copy of the item's menu handed to it from
// the main thread. The tray can read the menu while the main thread is still busy with launch (GTK is started
// only once the item exists, on a later turn of the main queue). A change to a menu already shown is handed over
// menuChangeDelay seconds later, all changes meanwhile together: titles, enabled and check states change on the
// entries shown, which keep their ids, while a change of shape gives the tray a new layout. Choosing an entry sends
// the item's action on the main queue. The item registers with the tray's watcher (org.kde.StatusNotifierWatcher)
// whenever one appears on the bus; when none runs, one console line says the menu is not shown.
// The item counts as shown once the tray has taken it and its first read of the menu was answered (or a second
// after it took it without reading), or when it cannot be shown (no session bus, no tray, no answer within
// seconds). Used on the main thread only.
#pragma once

#include <memory>
#include <string>

#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class StatusNotifierStatusBar final : public StatusBar {
public:
    // `itemID` is the item's Id on the bus; `console` none: the process console.
    StatusNotifierStatusBar(MainQueue& mainQueue, std::string itemID = "kestrova",
                            std::shared_ptr<ConsoleSink> console = nullptr);
    ~StatusNotifierStatusBar() override;
    StatusNotifierStatusBar(const StatusNotifierStatusBar&) = delete;
    StatusNotifierStatusBar& operator=(const StatusNotifierStatusBar&) = delete;

    // One item per process: a second one replaces the first.
    std::shared_ptr<StatusItem> makeSquareStatusItem() override;

    // The menu changes as a dictation ends, just when the main thread puts the text into the field, and each
    // change makes the tray read the menu again; nobody reads a menu within this time.
    static constexpr double menuChangeDelay = 0.3;

    class Item;

private:
    MainQueue& mainQueue_;
    std::string itemID_;
    std::shared_ptr<ConsoleSink> console_;
    std::shared_ptr<Item> item_;
};

} // namespace kestrova
