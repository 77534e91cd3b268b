#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace velto::test {

// Runs `body` on a thread of its own inside a private mount namespace, once
// `mountWhatIsNeeded` has mounted there what the body needs (it answers why
// it could not, or nothing). The mounts are seen by that thread, and threads
// it starts, only, and go away with it: nothing outlives the test or reaches
// the machine's other processes. Answers why it could not, or nothing when
// the body ran; an exception of the body is thrown again here.
inline std::string inPrivateMountNamespace(const std::function<std::string()>& mountWhatIsNeeded,
                                           const std::function<void()>& body) {
    std::string why;
    std::exception_ptr thrown;
    std::thread thread([&] {
        // A mount namespace implies a private set of file system attributes,
        // which a single thread of a process may take for itself.
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Private first, so nothing mounted here propagates to the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("mount: ") + std::strerror(errno);
            return;
        }
        why = mountWhatIsNeeded();
        if (!why.empty()) return;
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    thread.join();
    if (thrown) std::rethrow_exception(thrown);
    return why;
}

}  // namespace velto::test
