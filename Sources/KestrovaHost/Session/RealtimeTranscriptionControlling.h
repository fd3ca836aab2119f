// What the application shell asks of the realtime recogniser: starting, finishing, retrying and abandoning a
// session, and its state, read under the recogniser's own lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaCore/Recognition/VoiceRealtimeEvent.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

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
    using EventHandler = std::function<void(const VoiceRealtimeEvent&)>;

    // One consistent reading: the state, whether the request of a session that ended with a transport failure is
    // kept for a retry, and the running session's id.
    struct Status {
        RealtimeTranscriptionState state = RealtimeTranscriptionState::idle;
        bool hasPendingTransportRetryRequest = false;
        std::optional<std::string> currentSessionID;
    };

    virtual ~RealtimeTranscriptionControlling() = default;
    // Safe from any thread.
    virtual RealtimeTranscriptionState state() const = 0;
    virtual Status status() const = 0;
    virtual std::optional<RealtimeTranscriptSnapshot> currentTranscriptSnapshot() const = 0;
    // Blocks until the session runs (call it off the main thread) or throws. `onEvent` may be called on any thread.
    virtual void start(const std::optional<std::string>& sessionID, const VoicePersonalDictionary& personalDictionary,
                       const std::optional<VoiceRewriteContext>& rewriteContext, EventHandler onEvent) = 0;
    // Asks for the final result; nothing unless running.
    virtual void finish() = 0;
    // Starts again the session that last ended with a transport failure; throws when nothing is kept or it fails.
    virtual void retryLastTransportFailure() = 0;
    // Abandons the running session without any event; safe in every state.
    virtual void cancel() = 0;
};

} // namespace kestrova
