#include "MacAmbervaleKit/ssh/ChildExit.hpp"

#include <sys/wait.h>

namespace velto {

ChildExit ChildExit::ofWaitStatus(int waitStatus) {
    ChildExit exit;
    if (WIFSIGNALED(waitStatus)) {
        exit.status = WTERMSIG(waitStatus);
        exit.signal = WTERMSIG(waitStatus);
        exit.coreDumped = WCOREDUMP(waitStatus);
    } else if (WIFEXITED(waitStatus)) {
        exit.status = WEXITSTATUS(waitStatus);
    }
    return exit;
}

ChildExit ChildExit::exited(int code) {
    ChildExit exit;
    exit.status = code;
    return exit;
}

}  // namespace velto
