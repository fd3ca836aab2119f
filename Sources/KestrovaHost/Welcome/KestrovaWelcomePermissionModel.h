// The welcome window's permission page model: the latest snapshot of the four permissions, re-read when the
// application becomes active again and shortly after each grant action, with every snapshot handed to an observer.
// It reads and requests nothing itself: the application injects both. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

enum class KestrovaWelcomePermissionKind { microphone, accessibility, inputMonitoring, screenRecording };

template <>
struct RawValues<KestrovaWelcomePermissionKind> {
    using K = KestrovaWelcomePermissionKind;
    static constexpr std::array<RawValueCase<K>, 4> cases{{
        {K::microphone, "microphone"},
        {K::accessibility, "accessibility"},
        {K::inputMonitoring, "inputMonitoring"},
        {K::screenRecording, "screenRecording"},
    }};
};

struct KestrovaWelcomePermissionSnapshot {
    bool microphone = false;
    bool accessibility = false;
    bool inputMonitoring = false;
    bool screenRecording = false;
    bool allowed(KestrovaWelcomePermissionKind kind) const;
    bool operator==(const KestrovaWelcomePermissionSnapshot&) const = default;
};

// "The application became active" as observers hear it; the desktop (or a test) posts it.
class ApplicationActivationNotifier {
public:
    using Token = std::uint64_t;
    Token addObserver(std::function<void()> observer);
    void removeObserver(Token token) { observers_.erase(token); }
    void postDidBecomeActive();
    std::size_t observerCount() const { return observers_.size(); }

private:
    std::map<Token, std::function<void()>> observers_;
    Token next_ = 1;
};

class KestrovaWelcomePermissionModel : public std::enable_shared_from_this<KestrovaWelcomePermissionModel> {
public:
    using SnapshotProvider = std::function<KestrovaWelcomePermissionSnapshot()>;
    using PermissionAction = std::function<void(KestrovaWelcomePermissionKind)>;
    using SnapshotObserver = std::function<void(const KestrovaWelcomePermissionSnapshot&)>;

    static constexpr double refreshAfterActionDelay = 0.6;

    // Takes the first snapshot at once (without telling the observer).
    static std::shared_ptr<KestrovaWelcomePermissionModel> make(SnapshotProvider snapshotProvider,
                                                                PermissionAction permissionAction,
                                                                SnapshotObserver snapshotObserver, MainQueue& mainQueue,
                                                                std::shared_ptr<ApplicationActivationNotifier> activation);
    ~KestrovaWelcomePermissionModel();

    // Refreshes once and from then on whenever the application becomes active; a second call does nothing.
    void startRefreshing();
    void stopRefreshing();
    void refresh();
    // The grant action, then a refresh now and another 0.6 s later.
    void perform(KestrovaWelcomePermissionKind kind);

    const KestrovaWelcomePermissionSnapshot& snapshot() const { return snapshot_; }
    // Views redraw on every published snapshot.
    std::function<void()> onPublished;
    bool isRefreshing() const { return activationObserver_.has_value(); }

private:
    KestrovaWelcomePermissionModel(SnapshotProvider snapshotProvider, PermissionAction permissionAction,
                                   SnapshotObserver snapshotObserver, MainQueue& mainQueue,
                                   std::shared_ptr<ApplicationActivationNotifier> activation);

    KestrovaWelcomePermissionSnapshot snapshot_;
    SnapshotProvider snapshotProvider_;
    PermissionAction permissionAction_;
    SnapshotObserver snapshotObserver_;
    MainQueue& mainQueue_;
    // The notifier may go first (the application shutting down): the model then has nothing to unregister.
    std::weak_ptr<ApplicationActivationNotifier> activation_;
    std::optional<ApplicationActivationNotifier::Token> activationObserver_;
};

} // namespace kestrova
