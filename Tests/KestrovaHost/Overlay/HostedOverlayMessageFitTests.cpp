// Status and retry messages on the hosted overlay, sized by the host and drawn by the scenes with the installed
// fonts: every word of a message is on the pill, however long it is, and a short one keeps the one-line capsule.
#include <sstream>

#include "OverlayHostFixture.h"
#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"

namespace kestrova::testing {
namespace {

using Key = VoiceInterfaceStringKey;

class OverlayMessageFit : public OverlayHostFixture {
protected:
    void SetUp() override {
        // The overlay's own measurer: Pango with the fonts the scenes draw with.
        VoiceOverlayHostServices services;
        services.mainQueue = &queue;
        services.display = display;
        services.clock = &clock;
        services.diagnosticsLogger = &logger;
        overlay = VoiceOverlayHostController::create(std::move(services), {}, {}, {}, {}, false);
    }

    // The message as the scene draws it in the host's panel size: the text node, and the panel's size.
    struct Drawn {
        drawing::TextNode message;
        drawing::Rect messageRect; // the laid-out lines, in the panel's coordinates
        std::optional<drawing::Rect> button;
        ScreenSize panel;
    };
    Drawn drawnMessage() {
        const ScreenSize size = overlay->store()->visualSize();
        OverlaySceneFrame frame;
        if (state().scene == OverlayScene::retry) {
            frame = RetryScene{state().retry, [] {}}.body({size.width, size.height});
        } else {
            frame = StatusScene{state().status}.body({size.width, size.height});
        }
        const auto& text = std::get<drawing::TextNode>(frame.node.children.at(0).content);
        const drawing::TextMetrics metrics = drawing::measureTextNode(text);
        Drawn drawn{text, {text.frame.x, text.frame.y, metrics.width, metrics.height}, std::nullopt, size};
        if (!frame.hitRegions.empty()) drawn.button = frame.hitRegions[0].rect;
        return drawn;
    }
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string word; in >> word;) all.push_back(word);
    return all;
}

TEST_F(OverlayMessageFit, EveryWordOfALongMessageIsOnThePillAndAShortOneKeepsTheCapsule) {
    struct Case {
        const char* name;
        Key message;
        std::optional<Key> action; // a retry message with this button, else an error status
        VoiceInterfaceLanguage language;
    };
    const Case cases[] = {
        {"service unavailable, Reconnect", Key::statusASRServiceUnavailable, Key::statusReconnect,
         VoiceInterfaceLanguage::english},
        {"name resolution, Reconnect", Key::statusASRNameResolutionUnavailable, Key::statusReconnect,
         VoiceInterfaceLanguage::english},
        {"connection lost, Reconnect", Key::statusASRConnectionLost, Key::statusReconnect,
         VoiceInterfaceLanguage::english},
        {"name resolution, status", Key::statusASRNameResolutionUnavailable, std::nullopt,
         VoiceInterfaceLanguage::english},
        {"transcription failed, Retry", Key::statusTranscriptionFailed, Key::statusRetry,
         VoiceInterfaceLanguage::english},
        {"name resolution in Chinese, Reconnect", Key::statusASRNameResolutionUnavailable, Key::statusReconnect,
         VoiceInterfaceLanguage::simplifiedChinese},
        {"service unavailable in Chinese, status", Key::statusASRServiceUnavailable, std::nullopt,
         VoiceInterfaceLanguage::simplifiedChinese},
    };
    bool someMessageWrapped = false;
    for (const Case& c : cases) {
        const std::string message = VoiceInterfaceStrings::text(c.message, c.language);
        if (c.action) {
            overlay->showRetryStatus(message, VoiceInterfaceStrings::text(*c.action, c.language), 15, [] {});
        } else {
            overlay->showStatus(message, true, 2.4, std::nullopt);
        }
        const Drawn drawn = drawnMessage();
        SCOPED_TRACE(std::string(c.name) + ": " + message);

        EXPECT_LE(drawn.panel.width, VoiceWaveformDisplayPolicy::statusPanelMaximumWidth);
        EXPECT_EQ(drawn.message.text, message) << "the whole message is laid out";
        const bool oneLine = drawn.message.frame.width == 0;
        EXPECT_TRUE(oneLine || drawn.message.style.maxLines == 0) << "a width with a line limit ellipsizes";
        // The lines lie inside the pill, clear of its rounded ends, and beside the button.
        EXPECT_GE(drawn.messageRect.minX(), 17.5);
        EXPECT_LE(drawn.messageRect.maxX(), drawn.panel.width - 17.5);
        EXPECT_GE(drawn.messageRect.minY(), 0);
        EXPECT_LE(drawn.messageRect.maxY(), drawn.panel.height);
        if (drawn.button) {
            EXPECT_LE(drawn.messageRect.maxX() + 10, drawn.button->minX() + 0.5);
            EXPECT_LE(drawn.button->maxX(), drawn.panel.width - 17.5);
            EXPECT_GE(drawn.button->minY(), 0);
            EXPECT_LE(drawn.button->maxY(), drawn.panel.height);
        }
        if (oneLine) {
            EXPECT_EQ(drawn.panel.height, 48) << "a message that fits keeps the capsule";
            continue;
        }
        someMessageWrapped = true;
        EXPECT_EQ(drawn.panel.width, VoiceWaveformDisplayPolicy::statusPanelMaximumWidth);
        EXPECT_GT(drawn.panel.height, 48) << "the pill grows for its lines";
        // Lines break between words: no word is wider than the lines, so none is split.
        for (const std::string& word : words(message)) {
            EXPECT_LE(drawing::measureText(word, drawn.message.style).width, drawn.message.frame.width) << word;
        }
    }
    EXPECT_TRUE(someMessageWrapped) << "no message was long enough to show the wrapping";

    // A short message is one line on a capsule sized to it.
    overlay->showRetryStatus(VoiceInterfaceStrings::text(Key::statusTranscriptionFailed, VoiceInterfaceLanguage::simplifiedChinese),
                             VoiceInterfaceStrings::text(Key::statusRetry, VoiceInterfaceLanguage::simplifiedChinese), 10,
                             [] {});
    const Drawn shortOne = drawnMessage();
    EXPECT_EQ(shortOne.message.frame.width, 0);
    EXPECT_LT(shortOne.panel.width, VoiceWaveformDisplayPolicy::statusPanelMaximumWidth);
    EXPECT_EQ(shortOne.panel.height, 48);
}

} // namespace
} // namespace kestrova::testing
