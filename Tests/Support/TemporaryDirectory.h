// A fresh folder under the system temp folder, removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova::testing {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // An environment whose HOME and XDG folders all lie inside this folder.
    Environment isolatedEnvironment() const;

private:
    std::filesystem::path path_;
};

} // namespace kestrova::testing
