// The application object, modal alerts and utility panels with GTK 3. This desktop has no Dock: the activation
// policy decides whether the shell's own windows appear in the task bar (regular) or not (accessory, prohibited);
// activating presents the newest shown window of the shell. An alert is a GTK message dialog run modally (the main
// queue waits, as it does for a modal alert elsewhere) and answered only by one of its buttons; a panel's button
// runs its handler on the main queue. GTK is set up on the first alert or panel. Main thread only; panels need the
// GLib main context pumped.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class GtkApplicationShell final : public ApplicationObject, public AlertPresenter, public UtilityPanelPresenter {
public:
    // `console` none: the process console (it shows an alert's text when there is no display).
    explicit GtkApplicationShell(MainQueue& mainQueue, std::shared_ptr<ConsoleSink> console = nullptr);
    ~GtkApplicationShell() override;
    GtkApplicationShell(const GtkApplicationShell&) = delete;
    GtkApplicationShell& operator=(const GtkApplicationShell&) = delete;

    // ApplicationObject
    void setActivationPolicy(ApplicationActivationPolicy policy) override;
    ApplicationActivationPolicy activationPolicy() const override { return policy_; }
    void activate(bool ignoringOtherApps) override;
    // Runs the termination handler (which ends the main loop).
    void terminate() override;
    // Nothing re-opens a running instance here (a second start is refused by the single-instance lock), so the
    // handler is kept for a later launcher integration and not called.
    void setReopenHandler(std::function<void()> handler) override { reopenHandler_ = std::move(handler); }
    void setTerminationHandler(std::function<void()> handler) { terminationHandler_ = std::move(handler); }

    // AlertPresenter: the index of the button pressed; 0 when no display can show it.
    int runModal(const Alert& alert) override;

    // UtilityPanelPresenter: none of the panel shows when there is no display (its isVisible() is false).
    std::shared_ptr<UtilityPanel> show(UtilityPanelContent content) override;

    class Panel;

private:
    void applyPolicy(void* window) const;

    MainQueue& mainQueue_;
    std::shared_ptr<ConsoleSink> console_;
    ApplicationActivationPolicy policy_ = ApplicationActivationPolicy::regular;
    std::function<void()> reopenHandler_;
    std::function<void()> terminationHandler_;
    std::vector<std::weak_ptr<Panel>> panels_;
};

} // namespace kestrova
