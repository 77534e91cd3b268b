#include "platform/ProcessSignals.hpp"

#include <signal.h>

#include <cstring>

namespace velto {
namespace {

void ignoreSignal(int) {}

}  // namespace

void ProcessSignals::ignoreSIGPIPE() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = ignoreSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace velto
