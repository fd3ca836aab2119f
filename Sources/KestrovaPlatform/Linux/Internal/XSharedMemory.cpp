/*
 * Maps a System V segment into this process and has the X server attach it, handing it out only
 * when both succeeded. The segment is marked for removal once both sides are attached, so the
 * destructor only has to detach. Two process-wide counters let a test make the offer or the attach
 * fail, and a single observer slot behind a mutex hears how frames were put.
 */
#include "KestrovaPlatform/Linux/Internal/XSharedMemory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "KestrovaPlatform/Linux/Internal/X11Support.h"

namespace kestrova::linuxdesktop {

namespace {

std::atomic<int> sharedMemoryMissing{0};
std::atomic<int> segmentRefusals{0};

std::mutex& framePutObserverMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void(bool)>& framePutObserver() {
    static std::function<void(bool)> held;
    return held;
}

} // namespace

std::unique_ptr<SharedSegment> SharedSegment::attach(Display* display, std::size_t bytes) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    XShmSegmentInfo info{};
    info.shmid = id;
    info.shmaddr = static_cast<char*>(address);
    info.readOnly = False;
    if (segmentRefusals.load() > 0) {
        // A segment already gone: the server cannot attach it.
        shmctl(id, IPC_RMID, nullptr);
        shmdt(address);
        info.shmid = -1;
        address = nullptr;
    }
    // XShmAttach only queues the request. The sync brings a refusal back while the trap is in
    // place, and before the removal below, which must wait for the server's attach.
    XErrorTrap trap(display);
    XShmAttach(display, &info);
    const bool attached = !trap.sync();
    // Marked for removal now that both sides have it: it goes with the last detach, even after a crash.
    if (address) shmctl(id, IPC_RMID, nullptr);
    if (!attached || !address) {
        if (attached) XShmDetach(display, &info);
        if (address) shmdt(address);
        return nullptr;
    }
    return std::unique_ptr<SharedSegment>(new SharedSegment(display, info, bytes));
}

SharedSegment::~SharedSegment() {
    XShmDetach(display_, &info_);
    shmdt(info_.shmaddr);
}

bool sharedMemoryOffered(Display* display) {
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    return sharedMemoryMissing.load() == 0 && XShmQueryExtension(display) && XShmQueryVersion(display, &major, &minor, &pixmaps);
}

ScopedSharedMemoryFault::ScopedSharedMemoryFault(SharedMemoryFault fault) : fault_(fault) {
    // The conditional yields the atomic itself, so `++` changes that counter. Faults of one kind
    // may overlap: two make 2, and one ending leaves 1, still in force.
    ++(fault_ == SharedMemoryFault::missing ? sharedMemoryMissing : segmentRefusals);
}
ScopedSharedMemoryFault::~ScopedSharedMemoryFault() { --(fault_ == SharedMemoryFault::missing ? sharedMemoryMissing : segmentRefusals); }

ScopedFramePutObserver::ScopedFramePutObserver(std::function<void(bool)> heard) {
    std::lock_guard lock(framePutObserverMutex());
    framePutObserver() = std::move(heard);
}
ScopedFramePutObserver::~ScopedFramePutObserver() {
    std::lock_guard lock(framePutObserverMutex());
    framePutObserver() = nullptr;
}

// The observer runs with the mutex held, so the destructor above waits for a call in progress. It
// must not make or end a ScopedFramePutObserver, as the mutex is not recursive.
void reportFramePut(bool throughSegment) {
    std::lock_guard lock(framePutObserverMutex());
    if (framePutObserver()) framePutObserver()(throughSegment);
}

} // namespace kestrova::linuxdesktop
