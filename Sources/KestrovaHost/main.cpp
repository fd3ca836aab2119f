// The kestrova executable. The application shell is not built yet: with "--kestrova-eval" the program runs the
// evaluation mode and ends with its status; otherwise it reports that the shell is missing and exits.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    std::error_code error;
    auto workingDirectory = std::filesystem::current_path(error);
    if (error) workingDirectory = "/";
    if (const auto status = kestrova::KestrovaEvalCommand::runIfRequested(arguments, workingDirectory)) return *status;
    std::cout << "Kestrova " << KESTROVA_VERSION << ": the dictation application shell is not built yet.\n";
    return 0;
}
