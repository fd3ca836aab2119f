/*
 * Plays the desktop in memory: calls from the shell are counted or stored, and test calls act on
 * what was stored. A click walks the first status item's menu by titles and sends the action
 * through chooseMenuItem. Alerts take their answers from a queue filled beforehand, and held
 * status items keep their callbacks until showInTray.
 */
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"

namespace kestrova {

void SimulatedApplicationPlatform::activate(bool) { ++activations_; }

// Nothing ends here: the request is counted, then the handler, if set, runs before this returns.
void SimulatedApplicationPlatform::terminate() {
    ++terminateRequests_;
    if (terminationHandler_) {
        terminationHandler_();
    }
}

void SimulatedApplicationPlatform::reopen() {
    if (reopenHandler_) {
        reopenHandler_();
    }
}

std::shared_ptr<StatusItem> SimulatedApplicationPlatform::makeSquareStatusItem() {
    // The hold is read once, at creation, so items made earlier stay shown.
    auto item = std::make_shared<Item>(!holdsStatusItems_);
    statusItems_.push_back(item);
    return item;
}

void SimulatedApplicationPlatform::Item::whenShown(std::function<void()> shown) {
    if (shown_) {
        shown();
        return;
    }
    waitingUntilShown_.push_back(std::move(shown));
}

void SimulatedApplicationPlatform::Item::showInTray() {
    shown_ = true;
    // The list is moved out and `shown_` set before any callback runs. A callback that calls
    // whenShown again thus runs at once, instead of growing the vector being looped over.
    std::vector<std::function<void()>> waiting = std::move(waitingUntilShown_);
    waitingUntilShown_.clear();
    for (auto& callback : waiting) callback();
}

int SimulatedApplicationPlatform::runModal(const Alert& alert) {
    alerts_.push_back(alert);
    if (alertAnswers_.empty()) {
        return 0;
    }
    const int answer = alertAnswers_.front();
    alertAnswers_.pop_front();
    return answer;
}

std::shared_ptr<UtilityPanel> SimulatedApplicationPlatform::show(UtilityPanelContent content) {
    auto panel = std::make_shared<Panel>(std::move(content));
    panels_.push_back(panel);
    return panel;
}

std::shared_ptr<MenuItem> SimulatedApplicationPlatform::menuItem(const std::vector<std::string>& titlePath) const {
    if (statusItems_.empty() || titlePath.empty()) {
        return nullptr;
    }
    std::shared_ptr<Menu> menu = statusItems_.front()->menu();
    std::shared_ptr<MenuItem> item;
    for (const std::string& title : titlePath) {
        if (!menu) {
            return nullptr;
        }
        item = menu->itemWithTitle(title);
        if (!item) {
            return nullptr;
        }
        // May become null after the last title, which is fine: the check at the loop's top matters
        // only if another title follows.
        menu = item->submenu;
    }
    return item;
}

bool SimulatedApplicationPlatform::click(const std::vector<std::string>& titlePath) {
    const std::shared_ptr<MenuItem> item = menuItem(titlePath);
    return item && chooseMenuItem(*item);
}

void SimulatedApplicationPlatform::scriptAlertAnswers(std::vector<int> answers) {
    // Appends to answers still unused: scripting {1} and then {0, 2} makes four alerts answer 1,
    // 0, 2 and then the default 0.
    alertAnswers_.insert(alertAnswers_.end(), answers.begin(), answers.end());
}

void SimulatedApplicationPlatform::Panel::pressButton() {
    if (visible_ && content_.onButton) {
        // The handler may close or release this panel: keep what it needs alive while it runs.
        const std::function<void()> handler = content_.onButton;
        handler();
    }
}

}  // namespace kestrova
