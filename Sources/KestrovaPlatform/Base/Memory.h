// How large buffers are allocated. While the process is idle each large buffer (a drawn frame, an image) is mapped
// and unmapped on its own, so its pages leave with it. While frames are drawn many times a second that would fault
// in and zero fresh pages for every buffer of every frame, so then large buffers stay in the heap between frames and
// the heap is trimmed once the last drawing stops.
#pragma once

namespace kestrova::memory {

// The idle policy; called once at start, before anything large is allocated.
void useIdleAllocationPolicy();

// Releases this process's hold on the pages of the font files it has mapped (FreeType's faces and HarfBuzz's blobs
// keep whole files mapped for as long as the fonts stay cached). Only read-only mappings are touched; their pages
// stay in the system's page cache and the next text drawn or measured maps back in those it reads, with the same
// bytes. Any thread.
void releaseFontFilePages();

// Releases this process's hold on the pages of the program's own code and read-only data (not of the libraries'),
// which launch touches once and idle does not: building every service runs most of the program's constructors a
// single time. The pages stay in the system's page cache and the code run next maps back in what it runs. Only
// segments that are never writable are touched. Any thread.
void releaseProgramCodePages();

// Frame drawing is going on while at least one of these lives (any thread). When the last one goes, the heap is
// trimmed and the font files' pages are released (releaseFontFilePages).
class FrameDrawingAllocations {
public:
    FrameDrawingAllocations();
    ~FrameDrawingAllocations();
    FrameDrawingAllocations(const FrameDrawingAllocations&) = delete;
    FrameDrawingAllocations& operator=(const FrameDrawingAllocations&) = delete;
};

} // namespace kestrova::memory
