// The in-process desktop's screens, pointer, panels and mouse-down monitors, for tests and the headless run.
// Tests script it (screens, pointer moves, clicks, reduce-motion) and read back what the overlay did to its panels.
// Main thread only, like the real thing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "KestrovaPlatform/Display/DisplayPlatform.h"

namespace kestrova {

class SimulatedPanel final : public DisplayPanel {
public:
    struct FrameChange {
        ScreenRect frame;
        double animationDuration = 0;
        TimingCurve curve;
    };

    // `windowNumber` 0 takes a number of the process-wide sequence; `frontOrder` (shared by a display's panels)
    // counts bring-to-front calls, so the display knows which of two panels on one level is in front.
    explicit SimulatedPanel(const ScreenRect& contentRect, std::uint32_t windowNumber = 0,
                            std::shared_ptr<std::uint64_t> frontOrder = nullptr);

    ScreenRect frame() const override { return frame_; }
    using DisplayPanel::setFrame;
    void setFrame(const ScreenRect& frame, double animationDuration, TimingCurve curve) override {
        frame_ = frame;
        frameChanges_.push_back({frame, animationDuration, curve});
    }
    void setLevel(PanelLevel level) override { level_ = level; }
    void orderFrontWithoutActivating() override {
        onScreen_ = true;
        ++orderFrontCount_;
        frontStamp_ = ++*frontOrder_;
    }
    void orderOut() override { onScreen_ = false; }
    bool isOnScreen() const override { return onScreen_; }
    void setIgnoresMouseEvents(bool ignores) override { ignoresMouse_ = ignores; }
    bool ignoresMouseEvents() const override { return ignoresMouse_; }
    void setContentAlpha(double alpha) override { contentAlpha_ = alpha; }
    double contentAlpha() const override { return contentAlpha_; }
    // Keeps the frame as the last one and, when a folder is set, writes it there as frame-NNNNNN.png.
    void displayFrame(std::shared_ptr<const drawing::Image> frame) override;
    std::uint32_t windowNumber() const override { return windowNumber_; }

    PanelLevel level() const { return level_; }
    const std::shared_ptr<const drawing::Image>& lastFrame() const { return lastFrame_; }
    std::int64_t frameCount() const { return frameCount_; }
    // Frames from now on are also written into the folder (created when missing); nullopt stops writing. A frame
    // that cannot be written is kept as the last frame all the same and counted in frameWriteFailures().
    void setFrameOutputFolder(std::optional<std::filesystem::path> folder) { frameFolder_ = std::move(folder); }
    std::int64_t frameWriteFailures() const { return frameWriteFailures_; }
    const std::vector<FrameChange>& frameChanges() const { return frameChanges_; }
    int orderFrontCount() const { return orderFrontCount_; }
    // Larger for a panel brought to the front later.
    std::uint64_t frontStamp() const { return frontStamp_; }

private:
    ScreenRect frame_;
    std::uint32_t windowNumber_;
    std::shared_ptr<std::uint64_t> frontOrder_;
    std::uint64_t frontStamp_ = 0;
    PanelLevel level_ = PanelLevel::normal;
    bool onScreen_ = false;
    bool ignoresMouse_ = false;
    double contentAlpha_ = 1;
    std::vector<FrameChange> frameChanges_;
    int orderFrontCount_ = 0;
    std::shared_ptr<const drawing::Image> lastFrame_;
    std::int64_t frameCount_ = 0;
    std::optional<std::filesystem::path> frameFolder_;
    std::int64_t frameWriteFailures_ = 0;
};

class SimulatedDisplay final : public DisplayPlatform {
public:
    // One 1440 x 900 screen, number 1, with a 25-point menu bar at the top.
    SimulatedDisplay();
    explicit SimulatedDisplay(std::vector<ScreenInfo> screens);

    std::vector<ScreenInfo> screens() const override { return screens_; }
    ScreenPoint mouseLocation() const override { return mouse_; }
    std::shared_ptr<DisplayPanel> makePanel(const ScreenRect& contentRect) override;
    MonitorToken addMouseDownMonitor(MouseMonitorScope scope, MouseDownHandler handler) override;
    void removeMouseDownMonitor(MonitorToken token) override;
    bool prefersReducedMotion() const override { return reduceMotion_; }

    void setScreens(std::vector<ScreenInfo> screens) { screens_ = std::move(screens); }
    void moveMouse(ScreenPoint location) { mouse_ = location; }
    void setPrefersReducedMotion(bool value) { reduceMotion_ = value; }
    // Moves the pointer there and presses a button: monitors of the scope the click belongs to are told.
    void click(ScreenPoint location, MouseMonitorScope deliveredTo = MouseMonitorScope::global);

    // The pointer presses, drags and releases a button there. A press goes to the front panel under the pointer
    // that takes the mouse (highest level, then the one brought to the front last); drags and the release go to
    // the panel that took the press, as long as it still takes the mouse. With no such panel nothing is told.
    void mouseDown(ScreenPoint location);
    void mouseDragged(ScreenPoint location);
    void mouseUp(ScreenPoint location);
    // A whole drag: press at `from`, `steps` evenly spaced drags ending at `to`, release at `to`.
    void drag(ScreenPoint from, ScreenPoint to, int steps = 4);

    // Every panel made, in order of creation (ordered-out ones included).
    const std::vector<std::shared_ptr<SimulatedPanel>>& panels() const { return panels_; }
    // The panels on screen from back to front (level, then bring-to-front order).
    std::vector<std::shared_ptr<SimulatedPanel>> panelsBackToFront() const;
    std::size_t monitorCount() const { return monitors_.size(); }

private:
    struct Monitor {
        MouseMonitorScope scope;
        MouseDownHandler handler;
    };
    std::vector<ScreenInfo> screens_;
    ScreenPoint mouse_{};
    bool reduceMotion_ = false;
    std::vector<std::shared_ptr<SimulatedPanel>> panels_;
    std::map<MonitorToken, Monitor> monitors_;
    MonitorToken nextToken_ = 1;
    std::shared_ptr<std::uint64_t> frontOrder_ = std::make_shared<std::uint64_t>(0);
    std::weak_ptr<SimulatedPanel> mouseTarget_;
};

} // namespace kestrova
