#pragma once
// One connection to the sound server (PulseAudio, or PipeWire through pipewire-pulse) on a thread of its own, with
// the server's recording sources and its default source kept current from its change events, so device reads
// never wait on the server. Shared by the device list and the capture engine.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

namespace kestrova::linuxdesktop {

struct PulseAudioSource {
    std::uint32_t index = 0; // the server's index: unique for the server's lifetime
    std::string name;        // stable across restarts: the device's UID
    std::string description; // what people read
    std::uint32_t sampleRate = 0;
    std::uint32_t channelCount = 0;
};

struct PulseAudioSnapshot {
    std::vector<PulseAudioSource> sources; // in the server's order (by index)
    std::string defaultSourceName;         // empty: no default source
    const PulseAudioSource* find(std::uint32_t index) const;
    const PulseAudioSource* findNamed(const std::string& name) const;
};

class PulseAudioConnection {
public:
    // Connects to the server the environment names (PULSE_SERVER, else the user's default; never spawns one) and
    // reads the first snapshot. None when no server answers within `seconds`; `error` then says why.
    static std::shared_ptr<PulseAudioConnection> open(double seconds, std::string* error = nullptr);
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    // False once the server has gone away; a gone connection never comes back.
    bool connected() const;
    PulseAudioSnapshot snapshot() const;

    // Called on the connection's thread, with the connection locked, after every change of the snapshot and when
    // the server goes away. Remove a listener before what it refers to goes.
    int addChangeListener(std::function<void()> listener);
    void removeChangeListener(int token);

    // For streams on this connection: lock() around every call into the server library, unless onThread().
    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }
    bool onThread() const;
    void lock() const;
    void unlock() const;
    // The last error of the connection, as text.
    std::string lastError() const;

private:
    PulseAudioConnection() = default;
    struct Callbacks;
    void refresh();           // on the connection's thread
    void notifyListeners();   // on the connection's thread

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;

    mutable std::mutex mutex_; // guards the fields below
    PulseAudioSnapshot snapshot_;
    bool ready_ = false;
    bool gone_ = false;
    bool haveSnapshot_ = false;
    std::condition_variable changed_;

    // Touched only on the connection's thread (or under its lock).
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    PulseAudioSnapshot pending_;
    std::vector<std::pair<int, std::function<void()>>> listeners_;
    int nextToken_ = 1;
};

} // namespace kestrova::linuxdesktop
