// A helper script of the tests (a tray host, a chat window) run by the system's python3 as a child: started with
// its arguments when the object is made, ended with SIGTERM (and waited for) when it goes, stopped or not. The system interpreter,
// because the scripts use the distribution's GTK and D-Bus bindings.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrova::testing {

class PythonChild {
public:
    PythonChild(const std::string& script, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"python3", script});
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
    }
    ~PythonChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace kestrova::testing
