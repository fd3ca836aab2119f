#include "KestrovaPlatform/Base/Memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova::memory {

namespace {

std::mutex drawingMutex;
int drawingCount = 0;

#if defined(__GLIBC__)
constexpr int idleThresholdBytes = 128 * 1024;
// Larger than any frame or layer the overlays draw, so none of them is mapped apart while drawing.
constexpr int drawingMapThresholdBytes = 64 * 1024 * 1024;
constexpr int drawingTrimThresholdBytes = 256 * 1024 * 1024;
#endif

} // namespace

void useIdleAllocationPolicy() {
#if defined(__GLIBC__)
    // Fixed thresholds: glibc's sliding one would move large buffers into the heap once the first one is freed,
    // where their pages stay resident after launch's drawing.
    ::mallopt(M_MMAP_THRESHOLD, idleThresholdBytes);
    ::mallopt(M_TRIM_THRESHOLD, idleThresholdBytes);
#endif
}

FrameDrawingAllocations::FrameDrawingAllocations() {
    std::lock_guard lock(drawingMutex);
    if (drawingCount++ > 0) return;
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, drawingMapThresholdBytes);
    ::mallopt(M_TRIM_THRESHOLD, drawingTrimThresholdBytes);
#endif
}

FrameDrawingAllocations::~FrameDrawingAllocations() {
    std::lock_guard lock(drawingMutex);
    if (--drawingCount > 0) return;
#if defined(__GLIBC__)
    useIdleAllocationPolicy();
    // The frames' pages go back now that nothing draws.
    ::malloc_trim(0);
#endif
}

} // namespace kestrova::memory
