/*
 * Runs one welcome window at a time on demand. Creation stores only settings and callbacks;
 * showing it builds a permission model, a view and a platform window, wires them together through
 * weak references, draws the first picture and then orders the window to the front. Input flows
 * from the window's handlers into the view, and changes in the view or the model come back as a
 * redraw that renders a whole new image for the window. Closing empties the window, model and view
 * members, so the next showing builds a fresh set from the same stored settings.
 */
#include "KestrovaHost/Welcome/KestrovaWelcomeWindowController.h"

#include <algorithm>

#include "KestrovaHost/SettingsWindow/KestrovaWindowPresenceCoordinator.h"

namespace kestrova {

// The constructor is private, so instances come from here already owned by a shared_ptr, which
// weak_from_this() needs later in present() and animate().
std::shared_ptr<KestrovaWelcomeWindowController> KestrovaWelcomeWindowController::make(
    Environment environment, VoiceInterfaceLanguage language, std::optional<std::string> shortcutTitle,
    int initialStepIndex, KestrovaWelcomePermissionModel::SnapshotProvider permissionSnapshot,
    KestrovaWelcomePermissionModel::PermissionAction permissionAction,
    KestrovaWelcomePermissionModel::SnapshotObserver onPermissionSnapshotChanged, std::function<void()> onFinished,
    std::function<void(bool)> onVisibilityChanged) {
    std::shared_ptr<KestrovaWelcomeWindowController> controller(new KestrovaWelcomeWindowController(std::move(environment)));
    controller->language_ = language;
    controller->shortcutTitle_ = std::move(shortcutTitle);
    controller->initialStepIndex_ = initialStepIndex;
    controller->snapshotProvider_ = std::move(permissionSnapshot);
    controller->permissionAction_ = std::move(permissionAction);
    controller->snapshotObserver_ = std::move(onPermissionSnapshotChanged);
    controller->onFinished_ = std::move(onFinished);
    controller->onVisibilityChanged_ = std::move(onVisibilityChanged);
    return controller;
}

void KestrovaWelcomeWindowController::redraw() {
    if (!window_ || !view_) return;
    window_->setContentImage(view_->render(env_.scale));
}

// Needs window_ to be set, as it is dereferenced unchecked; both paths in present() ensure that.
void KestrovaWelcomeWindowController::bringForward() {
    if (env_.activateApplication) env_.activateApplication();
    KestrovaWindowPlacement::centerOnPointerScreen(*window_, env_.windows);
    window_->orderFrontAndMakeKey();
}

void KestrovaWelcomeWindowController::refreshPermissions() {
    if (permissionModel_) permissionModel_->refresh();
}

void KestrovaWelcomeWindowController::present() {
    if (window_) {
        // Presenting an existing window reports visible again, so the observer can receive true
        // twice without a false between.
        if (onVisibilityChanged_) onVisibilityChanged_(true);
        if (permissionModel_) permissionModel_->startRefreshing();
        bringForward();
        return;
    }
    // Finishing is reported once per window built, so a new window starts unreported.
    didNotifyFinished_ = false;
    auto model = KestrovaWelcomePermissionModel::make(snapshotProvider_, permissionAction_, snapshotObserver_,
                                                      env_.mainQueue, env_.activation);
    KestrovaWelcomeContent content(language_, shortcutTitle_);
    std::vector<std::string> names;
    for (const auto& step : content.steps) {
        if (step.assetName) names.push_back(*step.assetName);
    }
    auto artwork = KestrovaWelcomeArtwork::load(names, env_.resourcesDirectory, env_.developerDirectory, env_.scale);
    const int lastIndex = static_cast<int>(content.steps.size()) - 1;
    // Clamps the requested step: with four steps, 7 becomes 3 and -2 becomes 0. With no steps
    // lastIndex is -1 and the outer max still yields 0. The count is read before content is moved
    // into the view.
    const int index = std::max(0, std::min(lastIndex, initialStepIndex_));
    // The controller owns the view, window and model that keep these callbacks; a strong capture
    // would form a cycle and keep it alive.
    std::weak_ptr<KestrovaWelcomeWindowController> weak = weak_from_this();
    auto view = std::make_shared<KestrovaWelcomeView>(
        brand(), brandHighlight(), std::move(content), std::move(artwork), model, index,
        [weak] {
            if (auto self = weak.lock()) self->close();
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->didNotifyFinished_) {
                // Set first: the finish callback may drop the application's reference to this controller.
                self->didNotifyFinished_ = true;
                if (self->onFinished_) self->onFinished_();
            }
            self->close();
        });

    WindowConfiguration configuration;
    configuration.title = "Kestrova";
    configuration.contentSize = {KestrovaWelcomeView::width, KestrovaWelcomeView::height};
    configuration.borderless = true;
    configuration.backgroundColor = "#000000";
    std::shared_ptr<PlatformWindow> window = env_.windows.makeWindow(configuration);
    // Dragging anywhere on the background moves the window; clicks on the buttons act.
    window->setMouseDownHandler([weak](WindowPoint point) {
        auto self = weak.lock();
        if (!self || !self->view_) return;
        // Flips the vertical axis for the view: at a height of 560, a point at y 500 is passed on
        // as 60.
        self->view_->mouseDown({point.x, KestrovaWelcomeView::height - point.y});
    });
    window->setKeyDownHandler([weak](const InputEvent& event) {
        auto self = weak.lock();
        if (self && self->view_ && event.type == InputEventType::keyDown) {
            // Each key press is forwarded; the argument only tells whether it was Escape.
            self->view_->keyDown(event.keyCode == keycodes::escape);
        }
    });
    window->setCloseHandler([weak] {
        // A window the system closes goes through close() as well.
        auto self = weak.lock();
        if (self && self->window_) self->close();
    });
    view->setAnimationClock([&mainQueue = env_.mainQueue] { return mainQueue.uptime(); });
    view->onChanged = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->redraw();
        self->animate();
    };
    model->onPublished = [weak] {
        if (auto self = weak.lock()) self->redraw();
    };
    KestrovaWindowPlacement::centerOnPointerScreen(*window, env_.windows);
    permissionModel_ = std::move(model);
    window_ = std::move(window);
    view_ = std::move(view);
    // redraw() does nothing until both window_ and view_ are set, so it follows the assignments
    // and puts a picture in place before the window is brought forward.
    redraw();
    if (onVisibilityChanged_) onVisibilityChanged_(true);
    permissionModel_->startRefreshing();
    bringForward();
}

void KestrovaWelcomeWindowController::animate() {
    // Changes arriving during an animation share the running timer instead of starting a second
    // one.
    if (!view_ || !view_->isAnimating() || (animationTimer_.isValid() && !animationTimer_.isCancelled())) return;
    std::weak_ptr<KestrovaWelcomeWindowController> weak = weak_from_this();
    frameAllocations_.emplace();
    animationTimer_ = env_.mainQueue.scheduleRepeating(1.0 / 60, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The last frame is drawn once the frames' allocation policy is over: the picture the window keeps is then
        // mapped apart rather than left in the heap.
        if (!self->view_ || !self->view_->isAnimating()) {
            self->animationTimer_.cancel();
            // An empty item lets the next animate() call schedule a new timer.
            self->animationTimer_ = WorkItem();
            self->frameAllocations_.reset();
        }
        self->redraw();
    });
}

void KestrovaWelcomeWindowController::close() {
    animationTimer_.cancel();
    animationTimer_ = WorkItem();
    frameAllocations_.reset();
    if (permissionModel_) permissionModel_->stopRefreshing();
    // Members are emptied before the window closes, so a nested call finds window_ null and
    // redraws do nothing.
    std::shared_ptr<PlatformWindow> window = std::move(window_);
    window_.reset();
    std::shared_ptr<KestrovaWelcomePermissionModel> model = std::move(permissionModel_);
    permissionModel_.reset();
    // The view may be the caller (its close or finish button): it is released on a later turn, not under its feet.
    std::shared_ptr<KestrovaWelcomeView> view = std::move(view_);
    view_.reset();
    if (view) env_.mainQueue.post([view] {});
    if (window) {
        // Handlers are removed first, so window->close() cannot re-enter this method through the
        // close handler.
        window->setCloseHandler({});
        window->setMouseDownHandler({});
        window->setKeyDownHandler({});
        window->close();
    }
    // Reported last, when isWindowVisible() is already false; it is also sent when no window was
    // open.
    if (onVisibilityChanged_) onVisibilityChanged_(false);
}

} // namespace kestrova
