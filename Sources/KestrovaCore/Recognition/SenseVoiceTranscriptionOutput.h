// Reads the local SenseVoice script's standard output: one JSON object whose string member "text" is the
// transcript; other members are ignored.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova {

struct SenseVoiceTranscriptionOutput {
    class Error : public std::runtime_error {
    public:
        enum class Kind { invalidJSON };
        explicit Error(Kind kind)
            : std::runtime_error("SenseVoice output is not a JSON object with a string \"text\""), kind_(kind) {}
        Kind kind() const { return kind_; }
        friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    // The "text" member trimmed (it may be empty). Throws Error(invalidJSON) for anything else.
    static std::string transcribedText(std::string_view standardOutput);
};

} // namespace kestrova
