// What the application shell asks of the realtime recogniser: its state, read under the recogniser's own lock, and
// abandoning a running session when the application quits.
#pragma once

#include <string_view>

namespace kestrova {

enum class RealtimeTranscriptionState { idle, running, finishing };

// "idle", "running" or "finishing", as the shortcut log records it.
constexpr std::string_view transcriptionStateName(RealtimeTranscriptionState state) {
    switch (state) {
    case RealtimeTranscriptionState::idle: return "idle";
    case RealtimeTranscriptionState::running: return "running";
    case RealtimeTranscriptionState::finishing: return "finishing";
    }
    return "idle";
}

class RealtimeTranscriptionControlling {
public:
    virtual ~RealtimeTranscriptionControlling() = default;
    // Safe from any thread.
    virtual RealtimeTranscriptionState state() const = 0;
    virtual void cancel() = 0;
};

} // namespace kestrova
