/*
 * Helpers for an evaluation command line: they find the flag and its task word, parse numbers,
 * resolve paths and protect input files from being overwritten. A path passes through tilde
 * expansion, then the working directory, then a purely textual clean-up. The overwrite check does
 * consult the file system, because differently written paths can name one file.
 */
#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <pwd.h>
#include <system_error>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaPlatform/Base/Directories.h"

namespace kestrova::eval_internal {

std::optional<std::size_t> evalFlagIndex(const std::vector<std::string>& arguments) {
    const auto found = std::find(arguments.begin(), arguments.end(), "--kestrova-eval");
    if (found == arguments.end()) return std::nullopt;
    return static_cast<std::size_t>(found - arguments.begin());
}

// The word must directly follow the first occurrence of the flag; the bounds test covers a flag
// that comes last.
bool isTaskRequested(const std::vector<std::string>& arguments, const std::string& taskWord) {
    const auto index = evalFlagIndex(arguments);
    return index && *index + 1 < arguments.size() && arguments[*index + 1] == taskWord;
}

namespace {

// Only a leading tilde is expanded, either alone or followed by a user name.
std::string expandTilde(const std::string& path, const Environment& environment) {
    if (path.empty() || path.front() != '~') return path;
    const auto slash = path.find('/');
    // For "~user/x" the slash is at 5, so the name is the 4 characters after the tilde and the
    // rest is "/x".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return directories::home(environment).string() + rest;
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    // An unknown user can come back as success with a null result, so both must be tested.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return path; // an unknown user: the text stays as written, like the platform's expansion
    }
    // pw_dir points into the local buffer, so the text is copied out before returning.
    return std::string(result->pw_dir) + rest;
}

} // namespace

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so one plus is removed by hand; "++5" and "+-5" are
    // refused here.
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text such as "12ms"; the error test covers overflow and text
    // without digits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::filesystem::path standardized(const std::filesystem::path& path) {
    // Works on the text alone, so the path need not exist, and "a/link/.." becomes "a" even if
    // link points elsewhere.
    auto normal = path.lexically_normal();
    // The root has no file name either, but must be kept as it is.
    if (normal.has_filename() || normal == normal.root_path()) return normal;
    return normal.parent_path(); // "a/b/" → "a/b"
}

std::filesystem::path resolvePath(const std::string& path, const std::filesystem::path& workingDirectory,
                                  const Environment& environment) {
    const std::string expanded = expandTilde(path, environment);
    if (!expanded.empty() && expanded.front() == '/') return standardized(expanded);
    // An empty text gives the working directory itself, and an unexpanded "~user" is treated as a
    // relative name.
    return standardized(workingDirectory / expanded);
}

namespace {

// Both spellings name one file: the same path once links and ".." are resolved, or, for files that exist, the
// same file system object (hard links).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The error_code overloads report file system failures without throwing, so a failed
    // resolution moves on to the next test.
    std::error_code error;
    const auto resolvedA = std::filesystem::weakly_canonical(a, error);
    if (!error) {
        const auto resolvedB = std::filesystem::weakly_canonical(b, error);
        if (!error && resolvedA == resolvedB) return true;
    }
    if (a == b) return true;
    // Fails when neither file exists, which counts as different files.
    return std::filesystem::equivalent(a, b, error) && !error;
}

} // namespace

// Throws at the first clash, so it has to run before an output is opened for writing. Inputs are
// not compared with each other; the same file may serve as two of them.
void refuseOutputsOverInputs(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& output = outputs[i];
        for (const auto& input : inputs) {
            if (sameFile(output.path, input.path)) {
                throw KestrovaEvalCommandError::invalidArguments(output.name + " 与 " + input.name +
                                                                 " 指向同一个文件，拒绝覆盖评测输入：" +
                                                                 input.path.string());
            }
        }
        // Starting after i compares each pair of outputs once and no output with itself.
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (sameFile(output.path, outputs[j].path)) {
                throw KestrovaEvalCommandError::invalidArguments(output.name + " 与 " + outputs[j].name +
                                                                 " 指向同一个文件：" + output.path.string());
            }
        }
    }
}

std::string readWholeFile(const std::filesystem::path& file, std::size_t maximumSize) {
    auto contents = filesystem::readWholeFile(file, maximumSize);
    // Handled apart from other failures so that the caller gets ENOENT with the path in the
    // message.
    if (contents.status == filesystem::FileContents::Status::missing) {
        throw std::system_error(ENOENT, std::generic_category(), "cannot open " + file.string());
    }
    if (!contents.isRead()) contents.throwFailure();
    return std::move(contents.bytes);
}

} // namespace kestrova::eval_internal
