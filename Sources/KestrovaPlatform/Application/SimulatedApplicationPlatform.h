// The application object, menu bar, alerts and utility panels of the simulated desktop. It records what the
// shell showed and lets tests (and the headless run) click menu items, answer alerts and press panel buttons.
// Main thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaPlatform/Application/ApplicationPlatform.h"

namespace kestrova {

class SimulatedApplicationPlatform final : public ApplicationObject,
                                           public StatusBar,
                                           public AlertPresenter,
                                           public UtilityPanelPresenter {
public:
    class Item;
    class Panel;

    // ApplicationObject
    void setActivationPolicy(ApplicationActivationPolicy policy) override {
        activationPolicy_ = policy;
        activationPolicyCalls_.push_back(policy);
    }
    // Every policy set, in order.
    const std::vector<ApplicationActivationPolicy>& activationPolicyCalls() const { return activationPolicyCalls_; }
    ApplicationActivationPolicy activationPolicy() const override { return activationPolicy_; }
    void activate(bool ignoringOtherApps) override;
    void terminate() override;
    void setReopenHandler(std::function<void()> handler) override { reopenHandler_ = std::move(handler); }

    // StatusBar
    std::shared_ptr<StatusItem> makeSquareStatusItem() override;

    // AlertPresenter: answers the next scripted button index, else 0 (the first button).
    int runModal(const Alert& alert) override;

    // UtilityPanelPresenter
    std::shared_ptr<UtilityPanel> show(UtilityPanelContent content) override;

    // What tests drive and read.
    void setTerminationHandler(std::function<void()> handler) { terminationHandler_ = std::move(handler); }
    bool terminateWasRequested() const { return terminateRequests_ > 0; }
    int activationCount() const { return activations_; }
    void reopen();
    const std::vector<std::shared_ptr<Item>>& statusItems() const { return statusItems_; }
    // The item of the first status item's menu found by following titles through submenus; null when absent.
    std::shared_ptr<MenuItem> menuItem(const std::vector<std::string>& titlePath) const;
    // Chooses the item at the path as a user would: answers whether its action was sent.
    bool click(const std::vector<std::string>& titlePath);
    void scriptAlertAnswers(std::vector<int> answers);
    const std::vector<Alert>& alertsShown() const { return alerts_; }
    const std::vector<std::shared_ptr<Panel>>& panelsShown() const { return panels_; }

    // Status items made from now on count as shown only once showInTray() is called on them, as in a tray that
    // takes its items late; by default an item is shown as soon as it exists.
    void holdStatusItemsOutOfTheTray() { holdsStatusItems_ = true; }

    class Item final : public StatusItem {
    public:
        explicit Item(bool shown = true) : shown_(shown) {}
        StatusItemButton& button() override { return button_; }
        void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::move(menu); }
        std::shared_ptr<Menu> menu() const override { return menu_; }
        void whenShown(std::function<void()> shown) override;
        // The tray takes the held item: the callbacks waiting for it run, in order.
        void showInTray();

    private:
        StatusItemButton button_;
        std::shared_ptr<Menu> menu_;
        bool shown_;
        std::vector<std::function<void()>> waitingUntilShown_;
    };

    class Panel final : public UtilityPanel {
    public:
        explicit Panel(UtilityPanelContent content) : content_(std::move(content)) {}
        void close() override { visible_ = false; }
        bool isVisible() const override { return visible_; }
        const UtilityPanelContent& content() const { return content_; }
        // Presses the panel's button as the user would (only while it is shown).
        void pressButton();

    private:
        UtilityPanelContent content_;
        bool visible_ = true;
    };

private:
    ApplicationActivationPolicy activationPolicy_ = ApplicationActivationPolicy::regular;
    std::vector<ApplicationActivationPolicy> activationPolicyCalls_;
    int activations_ = 0;
    int terminateRequests_ = 0;
    std::function<void()> terminationHandler_;
    std::function<void()> reopenHandler_;
    std::vector<std::shared_ptr<Item>> statusItems_;
    bool holdsStatusItems_ = false;
    std::deque<int> alertAnswers_;
    std::vector<Alert> alerts_;
    std::vector<std::shared_ptr<Panel>> panels_;
};

}  // namespace kestrova
