// The one error of every evaluation and smoke-test task: a kind and the text the user is shown (what() is exactly
// that text, with nothing added).
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

class KestrovaEvalCommandError : public std::runtime_error {
public:
    enum class Kind {
        invalidArguments, // a command line a task cannot use, or a task's usage text for --help
        invalidManifest,  // refused input and failures met while a task runs
        metadataFailed,   // the run record could not be made
    };

    KestrovaEvalCommandError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    static KestrovaEvalCommandError invalidArguments(const std::string& message) {
        return {Kind::invalidArguments, message};
    }
    static KestrovaEvalCommandError invalidManifest(const std::string& message) {
        return {Kind::invalidManifest, message};
    }
    static KestrovaEvalCommandError metadataFailed(const std::string& message) {
        return {Kind::metadataFailed, message};
    }

    Kind kind() const { return kind_; }
    std::string localizedDescription() const { return what(); }

private:
    Kind kind_;
};

// A manifest whose JSON does not have the shape its records need (missing required key, wrong type, bad syntax).
// The message names the path of the offending value, e.g. "entries[2].humanReviewed: expected a boolean".
class KestrovaEvalDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kestrova
