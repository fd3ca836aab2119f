#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"

namespace kestrova {

// Tasks join this table as their clients land; an absent one is reported as missing from this build.
KestrovaEvalTasks KestrovaEvalTasks::standard() {
    return KestrovaEvalTasks{};
}

} // namespace kestrova
