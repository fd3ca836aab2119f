// How large buffers are allocated. While the process is idle each large buffer (a drawn frame, an image) is mapped
// and unmapped on its own, so its pages leave with it. While frames are drawn many times a second that would fault
// in and zero fresh pages for every buffer of every frame, so then large buffers stay in the heap between frames and
// the heap is trimmed once the last drawing stops.
#pragma once

namespace kestrova::memory {

// The idle policy; called once at start, before anything large is allocated.
void useIdleAllocationPolicy();

// Frame drawing is going on while at least one of these lives (any thread). When the last one goes, the heap is
// trimmed.
class FrameDrawingAllocations {
public:
    FrameDrawingAllocations();
    ~FrameDrawingAllocations();
    FrameDrawingAllocations(const FrameDrawingAllocations&) = delete;
    FrameDrawingAllocations& operator=(const FrameDrawingAllocations&) = delete;
};

} // namespace kestrova::memory
