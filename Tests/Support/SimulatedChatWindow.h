// A chat application's window on the simulated desktop, as the screen-reply capture reads it: 1000 x 800 points at
// (100, 50), a side bar entry, two messages from the other party on the left, one of ours on the right, and the
// input box with its placeholder at the bottom. Shared by the recognition tests and the benchmark.
#pragma once

#include <string>

#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"

namespace kestrova::testing {

struct SimulatedChatWindow {
    static constexpr std::int32_t process = 601;
    static constexpr const char* bundleIdentifier = "com.tencent.WeWorkMac";
    static constexpr const char* expectedMessages =
        "对方：明天下午开会吗\n我：好的我会准时到\n对方：Please bring the report";

    SimulatedDesktop::ElementID window = 0;
    // The input box's frame in Quartz points, as the accessibility interface reports it.
    AXRect inputFrame{{100 + 300, 50 + 640}, {680, 40}};

    RunningApplication application() const {
        return RunningApplication{process, std::string(bundleIdentifier), std::string("WeCom"), std::nullopt};
    }

    explicit SimulatedChatWindow(SimulatedDesktop& desktop) {
        desktop.addApplication({application()});
        SimulatedDesktop::ElementSpec spec;
        spec.frame = AXRect{{100, 50}, {1000, 800}};
        window = desktop.addWindow(process, spec);
        const auto text = [&](double x, double y, double width, std::string value) {
            SimulatedDesktop::ElementSpec element;
            element.role = "AXStaticText";
            element.title = std::move(value);
            element.frame = AXRect{{100 + x, 50 + y}, {width, 40}};
            desktop.addElement(window, element);
        };
        text(20, 80, 120, "通讯录");
        text(330, 120, 420, "明天下午开会吗");
        text(700, 220, 280, "好的我会准时到");
        text(330, 320, 420, "Please bring the report");
        SimulatedDesktop::ElementSpec input;
        input.role = "AXTextArea";
        input.hasText = true;
        input.placeholderValue = "输入消息";
        input.frame = inputFrame;
        desktop.addElement(window, input);
    }
};

} // namespace kestrova::testing
