/*
 * Holds the latest state of the permissions shown in the welcome window and tells its listeners
 * whenever it has been read again. A read happens on creation, when refreshing starts, when the
 * application becomes active, and twice around a permission action. Delayed work holds the model
 * weakly, so closing the window can free it while a refresh is still queued.
 */
#include "KestrovaHost/Welcome/KestrovaWelcomePermissionModel.h"

#include <vector>

namespace kestrova {

// Screen recording is answered after the switch, which gives the function a return value on every
// path.
bool KestrovaWelcomePermissionSnapshot::allowed(KestrovaWelcomePermissionKind kind) const {
    switch (kind) {
    case KestrovaWelcomePermissionKind::microphone: return microphone;
    case KestrovaWelcomePermissionKind::accessibility: return accessibility;
    case KestrovaWelcomePermissionKind::inputMonitoring: return inputMonitoring;
    case KestrovaWelcomePermissionKind::screenRecording: break;
    }
    return screenRecording;
}

// Tokens count upwards and are not handed out again after a removal. The observer must not be
// empty, since calling an empty `std::function` throws.
ApplicationActivationNotifier::Token ApplicationActivationNotifier::addObserver(std::function<void()> observer) {
    const Token token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

// Works on a copy, so an observer may add or remove observers while it runs. One removed during
// the round is still called in it; one added waits for the next.
void ApplicationActivationNotifier::postDidBecomeActive() {
    std::vector<std::function<void()>> observers;
    for (const auto& [token, observer] : observers_) observers.push_back(observer);
    for (const auto& observer : observers) observer();
}

std::shared_ptr<KestrovaWelcomePermissionModel> KestrovaWelcomePermissionModel::make(
    SnapshotProvider snapshotProvider, PermissionAction permissionAction, SnapshotObserver snapshotObserver,
    MainQueue& mainQueue, std::shared_ptr<ApplicationActivationNotifier> activation) {
    // The model must be owned by a `shared_ptr`: without one `weak_from_this` is empty and the
    // delayed refreshes would do nothing.
    return std::shared_ptr<KestrovaWelcomePermissionModel>(new KestrovaWelcomePermissionModel(
        std::move(snapshotProvider), std::move(permissionAction), std::move(snapshotObserver), mainQueue,
        std::move(activation)));
}

KestrovaWelcomePermissionModel::KestrovaWelcomePermissionModel(SnapshotProvider snapshotProvider,
                                                               PermissionAction permissionAction,
                                                               SnapshotObserver snapshotObserver, MainQueue& mainQueue,
                                                               std::shared_ptr<ApplicationActivationNotifier> activation)
    : snapshotProvider_(std::move(snapshotProvider)),
      permissionAction_(std::move(permissionAction)),
      snapshotObserver_(std::move(snapshotObserver)),
      mainQueue_(mainQueue),
      activation_(activation) {
    // Fills the first snapshot silently; neither listener is called until `refresh`.
    if (snapshotProvider_) snapshot_ = snapshotProvider_();
}

KestrovaWelcomePermissionModel::~KestrovaWelcomePermissionModel() { stopRefreshing(); }

// The snapshot is stored before the listeners run, so they read the new state. They are called
// even if nothing changed, and a missing provider yields a default snapshot.
void KestrovaWelcomePermissionModel::refresh() {
    snapshot_ = snapshotProvider_ ? snapshotProvider_() : KestrovaWelcomePermissionSnapshot{};
    if (onPublished) onPublished();
    if (snapshotObserver_) snapshotObserver_(snapshot_);
}

// The token marks refreshing as started, so a second call does nothing. If the notifier is already
// gone, the state is still read once but no token is kept, and a later call tries again.
void KestrovaWelcomePermissionModel::startRefreshing() {
    if (activationObserver_) return;
    refresh();
    std::weak_ptr<KestrovaWelcomePermissionModel> weak = weak_from_this();
    MainQueue* queue = &mainQueue_;
    // The refresh runs on a later turn, never inside the notification itself.
    const std::shared_ptr<ApplicationActivationNotifier> activation = activation_.lock();
    if (!activation) return;
    activationObserver_ = activation->addObserver([weak, queue] {
        queue->post([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    });
}

// Ends only the activation refreshes; one already queued still runs while the model lives.
void KestrovaWelcomePermissionModel::stopRefreshing() {
    if (activationObserver_) {
        if (const auto activation = activation_.lock()) activation->removeObserver(*activationObserver_);
    }
    activationObserver_.reset();
}

// The immediate refresh shows what the action changed at once; the delayed one catches an answer
// the user gives shortly after the action returns.
void KestrovaWelcomePermissionModel::perform(KestrovaWelcomePermissionKind kind) {
    if (permissionAction_) permissionAction_(kind);
    refresh();
    std::weak_ptr<KestrovaWelcomePermissionModel> weak = weak_from_this();
    (void)mainQueue_.postAfter(refreshAfterActionDelay, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

} // namespace kestrova
