#include "KestrovaPlatform/Base/Memory.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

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

// The font formats FreeType and HarfBuzz map whole.
bool isFontFile(std::string_view path) {
    static constexpr std::array<std::string_view, 7> extensions = {".ttf", ".ttc", ".otf", ".otc", ".pfb", ".pfa",
                                                                   ".woff"};
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    std::string permissions;
    std::string path;
};

bool parseMapping(const std::string& line, Mapping& mapping) {
    char permissions[8] = {};
    int pathStart = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &mapping.start, &mapping.end, permissions,
                    &pathStart) < 3) {
        return false;
    }
    mapping.permissions = permissions;
    mapping.path = pathStart > 0 && static_cast<std::size_t>(pathStart) <= line.size() ? line.substr(pathStart) : "";
    return true;
}

} // namespace

void releaseFontFilePages() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        Mapping mapping;
        // Read-only mappings only: a writable private one may hold changed copies of its pages, which would be lost.
        if (!parseMapping(line, mapping) || mapping.permissions.size() < 2 || mapping.permissions[0] != 'r' ||
            mapping.permissions[1] != '-' || mapping.path.empty() || mapping.path[0] != '/' ||
            !isFontFile(mapping.path)) {
            continue;
        }
        ::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED);
    }
}

void releaseProgramCodePages() {
    // The first object dl_iterate_phdr reports is the program itself.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            for (int index = 0; index < info->dlpi_phnum; ++index) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[index];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
                // Whole pages inside the segment only: a page shared with a writable neighbour may hold changes.
                const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr + page - 1) / page * page;
                const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) / page * page;
                if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
            }
            return 1;
        },
        nullptr);
}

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
    releaseFontFilePages();
}

} // namespace kestrova::memory
