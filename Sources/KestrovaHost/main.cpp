// The kestrova executable. The application shell is not built yet: today the program reports what it can do on
// this machine and exits; "--kestrova-eval" is reserved for the evaluation mode and exits with status 2 (no task).
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (std::find(arguments.begin(), arguments.end(), "--kestrova-eval") != arguments.end()) {
        std::cerr << "kestrova: no evaluation task is available yet\n";
        return 2;
    }
    std::cout << "Kestrova " << KESTROVA_VERSION << ": the dictation application shell is not built yet.\n";
    return 0;
}
