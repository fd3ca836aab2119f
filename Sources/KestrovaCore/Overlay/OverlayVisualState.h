// What the hosted overlay shows, as plain values: the scene, its models, the live transcript and its measured
// layout, the waveform signal, and where the overlay is anchored. The host's store holds one OverlayVisualState;
// the view tree reads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"

namespace kestrova {

// One screen as the overlay sees it; `id` is the display number as decimal text.
struct OverlayScreenDescriptor {
    std::string id;
    std::string name;
    ScreenRect frame;
    ScreenRect visibleFrame;
    bool operator==(const OverlayScreenDescriptor&) const = default;
};

// Where the overlay goes: the bottom of a screen, next to an anchor rectangle, or next to the pointer.
struct OverlayAnchorStrategy {
    enum class Kind { screenBottom, anchoredRect, followsMouse };

    Kind kind = Kind::screenBottom;
    std::optional<std::string> activeScreenID; // screenBottom only
    ScreenRect rect;                           // anchoredRect only

    static OverlayAnchorStrategy screenBottom(std::optional<std::string> activeScreenID) {
        return {Kind::screenBottom, std::move(activeScreenID), {}};
    }
    static OverlayAnchorStrategy anchoredRect(ScreenRect rect) { return {Kind::anchoredRect, std::nullopt, rect}; }
    static OverlayAnchorStrategy followsMouse() { return {Kind::followsMouse, std::nullopt, {}}; }

    // Equal by case and payload (rectangles exactly).
    bool operator==(const OverlayAnchorStrategy& other) const {
        if (kind != other.kind) return false;
        if (kind == Kind::screenBottom) return activeScreenID == other.activeScreenID;
        if (kind == Kind::anchoredRect) return rect == other.rect;
        return true;
    }
};

template <>
struct RawValues<OverlayAnchorStrategy::Kind> {
    static constexpr std::array<RawValueCase<OverlayAnchorStrategy::Kind>, 3> cases{{
        {OverlayAnchorStrategy::Kind::screenBottom, "screenBottom"},
        {OverlayAnchorStrategy::Kind::anchoredRect, "anchoredRect"},
        {OverlayAnchorStrategy::Kind::followsMouse, "followsMouse"},
    }};
};

struct OverlayTranscriptLayout {
    double measuredHeight = 0; // the text's full height plus insets
    double visibleHeight = 0;  // the part shown
    std::int64_t lineCount = 0;
    bool isOverflowing = false;
    bool operator==(const OverlayTranscriptLayout&) const = default;
};

enum class OverlayScene {
    hidden,
    compactCaptureStandard,
    compactCaptureMini,
    compactCaptureCursorFollow,
    expandedLiveTranscript,
    loading,
    status,
    retry,
    permissionNotice,
    contextualResult,
};

template <>
struct RawValues<OverlayScene> {
    static constexpr std::array<RawValueCase<OverlayScene>, 10> cases{{
        {OverlayScene::hidden, "hidden"},
        {OverlayScene::compactCaptureStandard, "compactCaptureStandard"},
        {OverlayScene::compactCaptureMini, "compactCaptureMini"},
        {OverlayScene::compactCaptureCursorFollow, "compactCaptureCursorFollow"},
        {OverlayScene::expandedLiveTranscript, "expandedLiveTranscript"},
        {OverlayScene::loading, "loading"},
        {OverlayScene::status, "status"},
        {OverlayScene::retry, "retry"},
        {OverlayScene::permissionNotice, "permissionNotice"},
        {OverlayScene::contextualResult, "contextualResult"},
    }};
};

inline bool isCompactCaptureScene(OverlayScene scene) {
    return scene == OverlayScene::compactCaptureStandard || scene == OverlayScene::compactCaptureMini ||
           scene == OverlayScene::compactCaptureCursorFollow;
}

enum class WaveformPresentationStyle { standard, mini };

// passiveStage: the window covers the fixed stage and lets clicks through; interactiveVisualBounds: the window is
// cut down to the visible surface and takes clicks.
enum class OverlayWindowMode { passiveStage, interactiveVisualBounds };

struct OverlayLoadingModel {
    std::string message;
    bool showsIndicator = true;
    bool operator==(const OverlayLoadingModel&) const = default;
};

struct OverlayStatusModel {
    std::string message;
    bool isError = false;
    bool operator==(const OverlayStatusModel&) const = default;
};

struct OverlayRetryModel {
    std::string message;
    std::string actionTitle;
    bool isError = true; // true for a retry, false for an action
    bool operator==(const OverlayRetryModel&) const = default;
};

struct OverlayPermissionNoticeModel {
    std::string title;
    std::string message;
    std::string actionTitle;
    bool operator==(const OverlayPermissionNoticeModel&) const = default;
};

struct OverlayResultModel {
    std::string text;                                           // the answer, trimmed
    std::vector<RealtimeTranscriptSnapshot::LinkRange> linkRanges; // UTF-16 units of `text`, in text order
    bool isCopyConfirmed = false;
    bool operator==(const OverlayResultModel&) const = default;
};

// What the waveform is drawn from.
struct WaveformSignalSnapshot {
    bool isActive = false;
    double inputLevel = 0;       // brightness, 0...1
    double motionInputLevel = 0; // motion, 0...1
    bool isSpeaking = false;
    VoiceWaveformPalette palette = VoiceWaveformPalette::chinese;
    std::optional<double> lastAudioLevelAt; // seconds on the main queue's clock
    WaveformPresentationStyle presentationStyle = WaveformPresentationStyle::standard;
    std::string sessionID;         // new for every snapshot built from nothing
    std::string paletteFlashToken; // new for every snapshot built from nothing and at every palette change
    bool operator==(const WaveformSignalSnapshot&) const = default;
};

struct OverlayVisualState {
    OverlayScene scene = OverlayScene::hidden;
    OverlayAnchorStrategy anchorStrategy = OverlayAnchorStrategy::screenBottom(std::nullopt);
    VoiceWaveformPalette palette = VoiceWaveformPalette::chinese;
    std::optional<WaveformSignalSnapshot> waveform;
    std::optional<RealtimeTranscriptSnapshot> transcript;
    std::optional<OverlayTranscriptLayout> transcriptLayout;
    std::optional<OverlayLoadingModel> loading;
    std::optional<OverlayStatusModel> status;
    std::optional<OverlayRetryModel> retry;
    std::optional<OverlayPermissionNoticeModel> permissionNotice;
    std::optional<OverlayResultModel> result;
    bool operator==(const OverlayVisualState&) const = default;
};

} // namespace kestrova
