/*
 * Makes a uniquely named folder, removes it on destruction, and builds environment entries that
 * point into it.
 */
#include "Support/TemporaryDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kestrova::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ is taken from the string afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

Environment TemporaryDirectory::isolatedEnvironment() const {
    return Environment{
        {"HOME", (path_ / "home").string()},
        {"XDG_DATA_HOME", (path_ / "home/.local/share").string()},
        {"XDG_CONFIG_HOME", (path_ / "home/.config").string()},
        {"XDG_STATE_HOME", (path_ / "home/.local/state").string()},
    };
}

} // namespace kestrova::testing
