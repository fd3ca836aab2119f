// The found-update window with GTK 3: the heading, the release notes in a scrolled read-only text view, Later and
// Install; then a progress bar with a status line, and at the end a selectable message (so the path and command
// can be copied) with its buttons. Buttons run their handlers on the main queue; closing the window before the end
// counts as Later. Nothing shows without a display (isVisible() is false). Main thread only; needs the GLib main
// context pumped.
#pragma once

#include <memory>

#include "KestrovaPlatform/Application/UpdateFoundWindow.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class GtkUpdateFoundWindowPresenter final : public UpdateFoundWindowPresenter {
public:
    explicit GtkUpdateFoundWindowPresenter(MainQueue& mainQueue) : mainQueue_(mainQueue) {}
    std::shared_ptr<UpdateFoundWindow> show(UpdateFoundContent content) override;

private:
    MainQueue& mainQueue_;
};

} // namespace kestrova
