// The screen as the simulated desktop and display would show it: the desktop's windows (a frame, a title bar and
// each element's text drawn with the drawing layer at the element's frame) under the display's on-screen panels
// (their last drawn frame), captured into real images so text recognition runs on them. Windows are numbered by
// their element ID; panels by their own window number. Access, query and screenshot failures are scripted. Main
// thread only (it reads the display's panels).
#pragma once

#include <cstdint>
#include <vector>

#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"

namespace kestrova {

class SimulatedScreenCapture final : public ScreenCapturePlatform {
public:
    // `ownProcessIdentifier` owns the display's panels in the window list.
    SimulatedScreenCapture(SimulatedDesktop& desktop, SimulatedDisplay& display, std::int32_t ownProcessIdentifier);

    bool preflightScreenCaptureAccess() const override { return access_; }
    bool requestScreenCaptureAccess() override;
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() const override;
    std::optional<ShareableContent> shareableContent() override;
    std::shared_ptr<const drawing::Image> captureDisplay(const DisplayCaptureRequest& request) override;
    std::shared_ptr<const drawing::Image> captureWindow(const WindowCaptureRequest& request) override;

    // Scripting. Access is granted by default; `grantsOnRequest` makes a request grant it.
    void setScreenRecordingAccess(bool granted) { access_ = granted; }
    void setGrantsOnRequest(bool grants) { grantsOnRequest_ = grants; }
    void setWindowListUnavailable(bool unavailable) { windowListUnavailable_ = unavailable; }
    void setShareableContentFails(bool fails) { contentFails_ = fails; }
    void setScreenshotsFail(bool fail) { screenshotsFail_ = fail; }
    // Window-list entries reported as given instead of the desktop's (for malformed entries).
    void setWindowListOverride(std::optional<std::vector<WindowListEntry>> entries) { listOverride_ = std::move(entries); }

    // What was asked of it.
    int accessRequestCount() const { return accessRequests_; }
    int shareableContentQueryCount() const { return contentQueries_; }
    const std::vector<DisplayCaptureRequest>& displayCaptures() const { return displayCaptures_; }
    const std::vector<WindowCaptureRequest>& windowCaptures() const { return windowCaptures_; }

private:
    struct Layer;
    std::vector<Layer> layersBackToFront() const;
    double primaryHeight() const;

    SimulatedDesktop& desktop_;
    SimulatedDisplay& display_;
    std::int32_t ownProcessIdentifier_;
    bool access_ = true;
    bool grantsOnRequest_ = false;
    bool windowListUnavailable_ = false;
    bool contentFails_ = false;
    bool screenshotsFail_ = false;
    std::optional<std::vector<WindowListEntry>> listOverride_;
    int accessRequests_ = 0;
    int contentQueries_ = 0;
    std::vector<DisplayCaptureRequest> displayCaptures_;
    std::vector<WindowCaptureRequest> windowCaptures_;
};

} // namespace kestrova
