// The whole content of the borderless welcome window: a dark 800 × 560 card that shows one step at a time, with a
// header (brand mark, close button), page dots, Back and Continue, and on the last step the four permission rows.
// The card is drawn as a node tree for the drawing layer; clicks are hit-tested against the same layout. Main
// thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaHost/Welcome/KestrovaWelcomeContent.h"
#include "KestrovaHost/Welcome/KestrovaWelcomePermissionModel.h"
#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

// The step pictures: "<name>.png" in the resources' Welcome folder, and in developer builds under
// Resources/KestrovaHost/Welcome of the working directory.
struct KestrovaWelcomeArtwork {
    // At a `scale` of 2 or more the twice-as-large picture ("<name>@2x.png") is taken when there is one.
    static std::shared_ptr<const drawing::Image> image(const std::string& name,
                                                       const std::filesystem::path& resourcesDirectory,
                                                       const std::optional<std::filesystem::path>& developerDirectory,
                                                       double scale = 1);
    static std::map<std::string, std::shared_ptr<const drawing::Image>> load(
        const std::vector<std::string>& names, const std::filesystem::path& resourcesDirectory,
        const std::optional<std::filesystem::path>& developerDirectory, double scale = 1);
};

class KestrovaWelcomeView {
public:
    static constexpr double width = 800;
    static constexpr double height = 560;
    // A page change animates this long (ease-in-out): the new page fades in over the old one, and the page dots
    // change size and colour.
    static constexpr double pageTransitionSeconds = 0.22;

    struct Layout {
        drawing::Rect closeButton;
        std::optional<drawing::Rect> backButton;
        drawing::Rect primaryButton;
        // The grant button of each permission row (permissions page only), in row order.
        std::vector<std::pair<KestrovaWelcomePermissionKind, drawing::Rect>> grantButtons;
    };

    KestrovaWelcomeView(drawing::Color brand, drawing::Color brandHighlight, KestrovaWelcomeContent content,
                        std::map<std::string, std::shared_ptr<const drawing::Image>> artwork,
                        std::shared_ptr<KestrovaWelcomePermissionModel> permissionModel, int currentIndex,
                        std::function<void()> onClose, std::function<void()> onFinish);

    // The card as it looks now.
    drawing::Node body() const;
    std::shared_ptr<drawing::Image> render(double scale) const;
    Layout layout() const;

    // A click at a point of the card (origin top left); buttons act, everything else does nothing.
    void mouseDown(drawing::Point point);
    // Escape closes like the close button.
    void keyDown(bool isEscape);
    void appear();
    void disappear();
    void goForward();
    void goBack();

    int currentIndex() const { return currentIndex_; }
    // The clock page changes are animated on (seconds); without one a page change shows at once.
    void setAnimationClock(std::function<double()> clock) { clock_ = std::move(clock); }
    // True while a page change is still animating.
    bool isAnimating() const { return transitionProgress() < 1; }
    const KestrovaWelcomeContent& content() const { return content_; }
    // Runs after every change the card shows (page, snapshot).
    std::function<void()> onChanged;

private:
    bool isLastStep() const { return currentIndex_ + 1 >= static_cast<int>(content_.steps.size()); }
    void changePage(int index);
    // How far the page change has come, eased: 0 at its start, 1 once it is over (or when there is none).
    double transitionProgress() const;
    drawing::Node page() const;
    drawing::Node featurePage(const KestrovaWelcomeStepContent& step) const;
    drawing::Node permissionsPage(const KestrovaWelcomeStepContent& step) const;
    drawing::Node header() const;
    drawing::Node navigationControls(double y) const;
    drawing::Node permissionRow(KestrovaWelcomePermissionKind kind, drawing::Rect frame) const;
    drawing::Node artworkFallback(drawing::Rect area) const;
    double textColumnBottom(const KestrovaWelcomeStepContent& step, double top, double titleTracking) const;
    drawing::Rect grantButtonFrame(KestrovaWelcomePermissionKind kind, drawing::Rect row) const;
    double permissionRowsTop() const;

    drawing::Color brand_;
    drawing::Color brandHighlight_;
    KestrovaWelcomeContent content_;
    std::map<std::string, std::shared_ptr<const drawing::Image>> artwork_;
    std::shared_ptr<KestrovaWelcomePermissionModel> permissionModel_;
    int currentIndex_ = 0;
    std::optional<int> previousIndex_;
    double transitionStart_ = 0;
    std::function<double()> clock_;
    std::function<void()> onClose_;
    std::function<void()> onFinish_;
};

} // namespace kestrova
