// Releasing the font files' pages: which mappings lose their resident pages, and that every one keeps its bytes.
#include "KestrovaPlatform/Base/Memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TemporaryDirectory.h"

namespace kestrova::memory {
namespace {

// Mappings are touched one byte per step of this size, and segment addresses are rounded down to a
// multiple of it.
constexpr std::size_t pageBytes = 4096;
// 32 pages of 4096 bytes are 131072 bytes, so a fully resident mapping counts as 128 kB in the
// checks below.
constexpr std::size_t fileBytes = 32 * pageBytes;

// The resident kilobytes of the mapping that starts at `start`, as the kernel counts them for this process.
long residentKilobytes(const void* start) {
    // The kernel lists a mapping as a header line that begins with its address range, followed by
    // lines of the form "Name: value".
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string range;
        fields >> range;
        const std::size_t dash = range.find('-');
        // A header begins with a range such as 7f10-7f30, while the first word of an attribute
        // line ends in a colon.
        if (dash != std::string::npos && range.find(':') == std::string::npos) {
            // Set anew at each header, so the flag of one mapping does not carry over to the next.
            // The match is on the exact start: an address in the middle of a mapping finds
            // nothing.
            inside = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16) == address;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            // Skips the four characters of "Rss:"; strtol passes over the padding and stops at the
            // unit, so "Rss:   128 kB" gives 128.
            return std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    // No mapping starts there. This differs from 0, so a mapping that has vanished cannot pass for
    // one whose pages were released.
    return -1;
}

std::vector<unsigned char> pattern() {
    std::vector<unsigned char> bytes(fileBytes);
    // The cast keeps the low eight bits: the bytes run 3, 10, 17 and repeat after 256, so each
    // page starts with 3.
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<unsigned char>(index * 7 + 3);
    return bytes;
}

// A file mapped whole, every page read (and, when writable, every page changed in this process's copy).
class MappedFile {
public:
    // On a failed mapping data() stays null, which a test has to check before it uses the bytes.
    MappedFile(const std::filesystem::path& path, bool writable) {
        const std::vector<unsigned char> bytes = pattern();
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // file is there before it is mapped.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A private mapping may be writable although the file was opened read-only: writes go to
        // this process's copies and not to the file. It also outlives the descriptor closed next.
        void* mapped = ::mmap(nullptr, fileBytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_PRIVATE, file, 0);
        ::close(file);
        data_ = mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
        if (!data_) return;
        unsigned sum = 0;
        // Reading one byte faults in the whole page, which makes it count as resident.
        for (std::size_t offset = 0; offset < fileBytes; offset += pageBytes) sum += data_[offset];
        // The volatile store uses the sum, so the compiler cannot drop the reads above.
        sink_ = sum;
        if (writable) {
            // Flips the first byte of each page, 3 to 252, which makes the kernel give the process
            // its own copy of that page.
            for (std::size_t offset = 0; offset < fileBytes; offset += pageBytes) data_[offset] ^= 0xFF;
        }
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, fileBytes);
    }
    // A copy would unmap the same range a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return data_; }

private:
    unsigned char* data_ = nullptr;
    volatile unsigned sink_ = 0;
};

TEST(MemoryTest, ReleasingFontPagesDropsOnlyReadOnlyFontMappingsAndEveryMappingKeepsItsBytes) {
    struct Case {
        const char* name;
        const char* fileName;
        bool writable;
        bool released;
    };
    const Case cases[] = {
        {"a TrueType collection", "NotoSansCJK-Bold.ttc", false, true},
        {"an OpenType font, extension in capitals", "Face.OTF", false, true},
        {"a read-only file that is no font", "cache.sqlite", false, false},
        // Its changed pages exist nowhere else: dropping them would undo the changes.
        {"a font mapped writable and changed", "Changed.ttf", true, false},
    };
    testing::TemporaryDirectory folder;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Mapped and unmapped within one pass, so the cases do not see each other's mappings.
        const MappedFile file(folder / test.fileName, test.writable);
        ASSERT_NE(file.data(), nullptr);
        // Without this, a count of 0 after the release would prove nothing.
        ASSERT_GE(residentKilobytes(file.data()), static_cast<long>(fileBytes / 1024));

        releaseFontFilePages();

        // Residency is measured before the bytes are compared, because the comparison reads the
        // released pages back in.
        if (test.released) {
            EXPECT_EQ(residentKilobytes(file.data()), 0);
        } else {
            EXPECT_GE(residentKilobytes(file.data()), static_cast<long>(fileBytes / 1024));
        }
        std::vector<unsigned char> expected = pattern();
        if (test.writable) {
            // The same flip as in MappedFile, so a changed page that fell back to the file's
            // content would show as 3 instead of 252.
            for (std::size_t offset = 0; offset < fileBytes; offset += pageBytes) expected[offset] ^= 0xFF;
        }
        // Touching a released page loads it again from the file, which is why its content
        // survives.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.data()));
    }
}

TEST(MemoryTest, TheLastFrameDrawingToEndReleasesTheFontPages) {
    testing::TemporaryDirectory folder;
    const MappedFile font(folder / "Drawn.ttf", false);
    ASSERT_NE(font.data(), nullptr);
    {
        // The scopes nest: the end of the inner one leaves the pages alone, and the end of the
        // outer one releases them without a direct call.
        FrameDrawingAllocations outer;
        {
            FrameDrawingAllocations inner;
        }
        // Drawing goes on: the fonts are in use.
        EXPECT_GE(residentKilobytes(font.data()), static_cast<long>(fileBytes / 1024));
    }
    EXPECT_EQ(residentKilobytes(font.data()), 0);
    const std::vector<unsigned char> expected = pattern();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), font.data()));
}

// The program's segments that are never writable, and what of them is resident.
long residentProgramCodeKilobytes() {
    long total = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            // The lambda captures nothing because the C interface takes a plain function pointer;
            // the total travels through the data pointer.
            for (int index = 0; index < info->dlpi_phnum; ++index) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[index];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
                // A segment may start inside a page while the kernel lists page-aligned mappings,
                // so the address is rounded down: 0x1234 becomes 0x1000.
                const auto start = (info->dlpi_addr + segment.p_vaddr) / pageBytes * pageBytes;
                const long kilobytes = residentKilobytes(reinterpret_cast<const void*>(start));
                // Leaves out the -1 of a segment that has no mapping at that address, which would
                // lower the total.
                if (kilobytes > 0) *static_cast<long*>(data) += kilobytes;
            }
            // A non-zero result ends the iteration after the first object, which is the program
            // itself; shared libraries are not counted.
            return 1;
        },
        &total);
    return total;
}

int twice(int value) { return value * 2; }
int squared(int value) { return value * value; }

// Relocated at load (pointers into the program): such tables live in pages the loader wrote, which must survive.
const std::map<std::string, std::function<int(int)>>& operations() {
    static const std::map<std::string, std::function<int(int)>> table = {{"twice", twice}, {"squared", squared}};
    return table;
}
int (*const relocatedPointers[])(int) = {twice, squared};
std::string changedAtRunTime = "set before the release";

TEST(MemoryTest, AfterTheProgramCodePagesAreReleasedItsCodeRunsAndItsDataIsIntact) {
    // The first call builds the table, so the lookup after the release reads memory written before
    // it.
    ASSERT_EQ(operations().at("squared")(7), 49);
    changedAtRunTime += ", changed";
    const long before = residentProgramCodeKilobytes();
    ASSERT_GT(before, 0);

    releaseProgramCodePages();

    // Lower and not zero: the code that runs on, this measurement included, brings its own pages
    // back at once.
    EXPECT_LT(residentProgramCodeKilobytes(), before);
    EXPECT_EQ(operations().at("twice")(21), 42);
    EXPECT_EQ(relocatedPointers[1](9), 81);
    EXPECT_EQ(changedAtRunTime, "set before the release, changed");
    // Library code is untouched and everything still runs, this test's own framework included.
    const std::vector<unsigned char> bytes = pattern();
    EXPECT_EQ(bytes[1], 10);
}

} // namespace
} // namespace kestrova::memory
