// A scene view on virtual time for the overlay scene tests, with states for each scene and helpers that read
// rendered images.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova::testing_support {

inline WaveformSignalSnapshot speakingWaveform(double lastAudioLevelAt, VoiceWaveformPalette palette =
                                                                             VoiceWaveformPalette::chinese) {
    WaveformSignalSnapshot snapshot;
    snapshot.isActive = true;
    snapshot.inputLevel = 0.8;
    snapshot.motionInputLevel = 0.6;
    snapshot.isSpeaking = true;
    snapshot.palette = palette;
    snapshot.lastAudioLevelAt = lastAudioLevelAt;
    snapshot.sessionID = "session-1";
    snapshot.paletteFlashToken = "flash-1";
    return snapshot;
}

inline RealtimeTranscriptSnapshot transcript(std::string committed, std::string unstable, std::int64_t revision) {
    RealtimeTranscriptSnapshot snapshot;
    snapshot.committedText = std::move(committed);
    snapshot.unstableText = std::move(unstable);
    snapshot.revision = revision;
    snapshot.isStreaming = true;
    return snapshot;
}

struct SceneHarness {
    ManualMainQueue queue{1000.0};
    bool reduceMotion = false;
    std::shared_ptr<WaveformAnimationEngine> engine =
        std::make_shared<WaveformAnimationEngine>([this] { return reduceMotion; });
    std::vector<std::string> calls;
    OverlaySceneView view{queue, engine, callbacks()};

    OverlaySceneView::Callbacks callbacks() {
        OverlaySceneView::Callbacks result;
        result.onRetry = [this] { calls.push_back("retry"); };
        result.onPermissionAction = [this] { calls.push_back("permission"); };
        result.onCopyResult = [this] { calls.push_back("copy"); };
        result.onOpenResultLink = [this](const std::string& url) { calls.push_back("open " + url); };
        result.onTranscriptRevisionVisible = [this](std::int64_t revision) {
            calls.push_back("revision " + std::to_string(revision));
        };
        return result;
    }

    // Shows a state the way the host does when the stage is cut to the surface (canvas = visual size).
    void show(const OverlayVisualState& state, ScreenSize visualSize, std::optional<ScreenSize> canvas = std::nullopt) {
        view.setInputs(state, visualSize, canvas.value_or(visualSize));
    }
    // Lets every transition finish.
    void settle(double seconds = 1.0) {
        queue.runUntilIdle();
        queue.advance(seconds);
    }
    // Frames at 60 Hz with fresh audio levels, so the waveform shows a voice.
    void speak(OverlayVisualState& state, ScreenSize visualSize, int frames = 12) {
        for (int i = 0; i < frames; ++i) {
            queue.advance(1.0 / 60);
            state.waveform->lastAudioLevelAt = queue.uptime();
            show(state, visualSize);
            view.body();
        }
    }
    std::shared_ptr<drawing::Image> render(ScreenSize canvas, double scale = 2) {
        auto image = std::make_shared<drawing::Image>(drawing::Size{canvas.width, canvas.height}, scale);
        drawing::render(view.body().node, *image);
        return image;
    }
};

// Frames written for people to look at: the build's test home, which CTest points HOME at.
inline std::filesystem::path sceneImageFolder() {
    const char* home = std::getenv("HOME");
    std::filesystem::path folder = std::filesystem::path(home != nullptr ? home : ".") / "OverlaySceneFrames";
    std::filesystem::create_directories(folder);
    return folder;
}

// Pixels of the whole image for which the predicate holds.
template <typename Predicate>
int countPixels(const drawing::Image& image, Predicate predicate) {
    int count = 0;
    for (int y = 0; y < image.pixelHeight(); ++y) {
        for (int x = 0; x < image.pixelWidth(); ++x) {
            if (predicate(image.pixel(x, y))) ++count;
        }
    }
    return count;
}

// Pixels of the region (points, at the image's scale) that differ from the black surface.
inline int litPixels(const drawing::Image& image, drawing::Rect points, double threshold = 0.25) {
    const double s = image.scale();
    int count = 0;
    for (int y = static_cast<int>(points.y * s); y < static_cast<int>(points.maxY() * s); ++y) {
        for (int x = static_cast<int>(points.x * s); x < static_cast<int>(points.maxX() * s); ++x) {
            const drawing::Color c = image.pixel(x, y);
            if (c.alpha > 0.5 && std::max({c.red, c.green, c.blue}) > threshold) ++count;
        }
    }
    return count;
}

} // namespace kestrova::testing_support
