// The window that shows a found software update: its version and release notes with Install and Later, then the
// download's progress, and at the end either a restart offer or a message (where the downloaded file is and how to
// install it). GtkUpdateFoundWindowPresenter shows it on the desktop; SimulatedUpdateFoundWindowPresenter records
// it for tests and the simulated desktop. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

struct UpdateFoundContent {
    std::string title;
    std::string heading;       // "Kestrova 0.2.0 is available"
    std::string releaseNotes;  // plain text
    std::string installTitle;
    std::string laterTitle;
    std::function<void()> onInstall;
    // Also called when the user closes the window before installing.
    std::function<void()> onLater;
};

class UpdateFoundWindow {
public:
    virtual ~UpdateFoundWindow() = default;
    // Switches to the download view: a determinate progress bar (fraction 0…1) with a status line; the buttons go.
    virtual void showProgress(const std::string& status, double fraction) = 0;
    // The last view: a message and one button per title; `onButton` receives the index pressed, then the window
    // closes.
    virtual void showOutcome(const std::string& message, std::vector<std::string> buttonTitles,
                             std::function<void(int)> onButton) = 0;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
};

class UpdateFoundWindowPresenter {
public:
    virtual ~UpdateFoundWindowPresenter() = default;
    // Shows the window centred, key and in front.
    virtual std::shared_ptr<UpdateFoundWindow> show(UpdateFoundContent content) = 0;
};

// Records what was shown; a test (or the simulated run) presses the buttons.
class SimulatedUpdateFoundWindowPresenter final : public UpdateFoundWindowPresenter {
public:
    class Window final : public UpdateFoundWindow {
    public:
        explicit Window(UpdateFoundContent content) : content(std::move(content)) {}
        void showProgress(const std::string& status, double fraction) override {
            progressStatus = status;
            progressFractions.push_back(fraction);
        }
        void showOutcome(const std::string& message, std::vector<std::string> buttonTitles,
                         std::function<void(int)> onButton) override {
            outcomeMessage = message;
            outcomeButtons = std::move(buttonTitles);
            onOutcomeButton = std::move(onButton);
        }
        void close() override { visible = false; }
        bool isVisible() const override { return visible; }

        // Presses an outcome button and closes the window, as a click would.
        void pressOutcomeButton(int index) {
            auto handler = std::move(onOutcomeButton);
            visible = false;
            if (handler) handler(index);
        }

        UpdateFoundContent content;
        bool visible = true;
        std::string progressStatus;
        std::vector<double> progressFractions;
        std::string outcomeMessage;
        std::vector<std::string> outcomeButtons;
        std::function<void(int)> onOutcomeButton;
    };

    std::shared_ptr<UpdateFoundWindow> show(UpdateFoundContent content) override {
        auto window = std::make_shared<Window>(std::move(content));
        windows.push_back(window);
        return window;
    }

    std::vector<std::shared_ptr<Window>> windows;
};

} // namespace kestrova
