// One argument for an interface template: a text (for "%@") or an integer (for "%d").
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova {

class VoiceInterfaceFormatArgument {
public:
    VoiceInterfaceFormatArgument(std::string text) : value_(std::move(text)) {}
    VoiceInterfaceFormatArgument(std::string_view text) : value_(std::string(text)) {}
    VoiceInterfaceFormatArgument(const char* text) : value_(std::string(text)) {}
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>)
    VoiceInterfaceFormatArgument(Integer number) : value_(static_cast<std::int64_t>(number)) {}

    const std::variant<std::string, std::int64_t>& value() const { return value_; }

private:
    std::variant<std::string, std::int64_t> value_;
};

} // namespace kestrova
