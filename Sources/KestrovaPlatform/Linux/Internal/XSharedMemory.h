// A System V shared memory segment attached on one X connection (MIT-SHM), as the screen capture reads the root
// through and the display's panels put their frames through: pixels go between the process and the server without
// passing down the connection. Only a server on the same machine can attach one.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace kestrova::linuxdesktop {

class SharedSegment {
public:
    // At least `bytes` long, attached on `display` (a round trip, on the connection's thread); none when the segment
    // cannot be made or the server refuses to attach it (one on another machine).
    static std::unique_ptr<SharedSegment> attach(Display* display, std::size_t bytes);
    // Detaches it; the server still finishes any request sent before on the segment (requests are handled in order).
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    char* data() const { return info_.shmaddr; }
    std::size_t size() const { return bytes_; }
    // What XShmCreateImage takes.
    XShmSegmentInfo* info() { return &info_; }

private:
    SharedSegment(Display* display, const XShmSegmentInfo& info, std::size_t bytes)
        : display_(display), info_(info), bytes_(bytes) {}

    Display* display_;
    XShmSegmentInfo info_;
    std::size_t bytes_;
};

// Whether the server offers MIT-SHM (as a test's fault leaves it).
bool sharedMemoryOffered(Display* display);

// For tests: while one lives, the server is taken to lack MIT-SHM, or (refused) it is asked to attach segments no
// process holds, so it refuses them as it does one from another machine.
enum class SharedMemoryFault { missing, refused };
class ScopedSharedMemoryFault {
public:
    explicit ScopedSharedMemoryFault(SharedMemoryFault fault);
    ~ScopedSharedMemoryFault();
    ScopedSharedMemoryFault(const ScopedSharedMemoryFault&) = delete;
    ScopedSharedMemoryFault& operator=(const ScopedSharedMemoryFault&) = delete;

private:
    SharedMemoryFault fault_;
};

// For tests: while one lives, `observer` hears on the putting thread how each of the display's frames went to the
// server: through a shared segment, or down the connection.
class ScopedFramePutObserver {
public:
    explicit ScopedFramePutObserver(std::function<void(bool throughSegment)> observer);
    ~ScopedFramePutObserver();
    ScopedFramePutObserver(const ScopedFramePutObserver&) = delete;
    ScopedFramePutObserver& operator=(const ScopedFramePutObserver&) = delete;
};
// What puts a frame reports to the observer, if any.
void reportFramePut(bool throughSegment);

} // namespace kestrova::linuxdesktop
