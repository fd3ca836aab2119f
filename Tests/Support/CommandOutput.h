// What a shell command printed on its standard output, for the tests and programs that ask the desktop's tools.
#pragma once

#include <cstdio>
#include <string>

namespace kestrova::testing {

// What `command` printed on standard output (its errors dropped); empty when it could not be run.
inline std::string commandOutput(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    std::string text;
    char chunk[512];
    while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, read);
    ::pclose(pipe);
    return text;
}

} // namespace kestrova::testing
