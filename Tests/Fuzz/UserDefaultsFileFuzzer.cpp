// Feeds arbitrary bytes to the user-defaults file reader (users edit the file by hand). It must never crash, however
// deep the nesting, and whatever it accepts must survive its own written form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaPlatform/Base/Internal/UserDefaultsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto decoded = user_defaults_file::decode(input);
    if (!decoded) return 0;
    const std::string written = user_defaults_file::encode(*decoded);
    const auto reread = user_defaults_file::decode(written);
    fuzz::check(reread.has_value() && *reread == *decoded);
    fuzz::check(user_defaults_file::encode(*reread) == written);
    return 0;
}
