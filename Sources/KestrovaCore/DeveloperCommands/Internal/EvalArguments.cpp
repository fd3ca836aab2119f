#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "KestrovaPlatform/Base/Directories.h"

namespace kestrova::eval_internal {

std::optional<std::size_t> evalFlagIndex(const std::vector<std::string>& arguments) {
    const auto found = std::find(arguments.begin(), arguments.end(), "--kestrova-eval");
    if (found == arguments.end()) return std::nullopt;
    return static_cast<std::size_t>(found - arguments.begin());
}

bool isTaskRequested(const std::vector<std::string>& arguments, const std::string& taskWord) {
    const auto index = evalFlagIndex(arguments);
    return index && *index + 1 < arguments.size() && arguments[*index + 1] == taskWord;
}

namespace {

std::string expandTilde(const std::string& path, const Environment& environment) {
    if (path.empty() || path.front() != '~') return path;
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return directories::home(environment).string() + rest;
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return path; // an unknown user: the text stays as written, like the platform's expansion
    }
    return std::string(result->pw_dir) + rest;
}

} // namespace

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (normal.has_filename() || normal == normal.root_path()) return normal;
    return normal.parent_path(); // "a/b/" → "a/b"
}

std::filesystem::path resolvePath(const std::string& path, const std::filesystem::path& workingDirectory,
                                  const Environment& environment) {
    const std::string expanded = expandTilde(path, environment);
    if (!expanded.empty() && expanded.front() == '/') return standardized(expanded);
    return standardized(workingDirectory / expanded);
}

std::string readWholeFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

} // namespace kestrova::eval_internal
