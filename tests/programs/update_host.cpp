// Stands for an installed host build in the update tests: the runtime on
// the standard environment (it never starts accepting), the real cloud
// client and the real updater. The test copies it into a bundle as
// "bin/VeltoMacAmbervale".
//
//   update_host [anything...]
//
// The install script starts a build with its output on /dev/null, so every
// report goes to the file named by UPDATE_HOST_REPORT, one line each,
// fields split by tabs (the arguments joined by \x1f):
//   launch <pid> <version> <build> <arguments>   at start
//   check <pid> <status>                         after the owner's check
//   install <pid> <error or status>              after the install gave up
//   terminate <pid>                              when the install ends the host
// SIGUSR1 runs the owner's "Check for updates" and then "Install and
// restart". SIGINT and SIGTERM end it with status 0, as does the install.
// When the FIFO named by UPDATE_HOST_HOLD exists, the install's terminate
// waits for a line on it before the host ends: the install script waits
// for this process, so the test acts between the host's checks and the
// install without sleeping.

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace {

using namespace velto;

void report(const std::string& line) {
    const char* path = std::getenv("UPDATE_HOST_REPORT");
    if (!path) return;
    const std::string text = line + "\n";
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string pid() { return std::to_string(::getpid()); }

void holdIfAsked() {
    const char* path = std::getenv("UPDATE_HOST_HOLD");
    struct stat info {};
    if (!path || ::stat(path, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte = 0;
    while (::read(fd, &byte, 1) == 1 && byte != '\n') {
    }
    ::close(fd);
}

std::string joined(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string(i > 1 ? "\x1f" : "") + argv[i];
    return text;
}

// The first of a signal and the install's terminate decides the end.
class Ending {
public:
    void end() {
        if (ended_.exchange(true)) return;
        done_.set_value();
    }
    void wait() { done_.get_future().wait(); }

private:
    std::atomic<bool> ended_{false};
    std::promise<void> done_;
};

boost::asio::awaitable<void> checkAndInstall(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->checkForUpdates(true);
    report("check\t" + pid() + "\t" + runtime->updateCheckStatus.value());
    co_await runtime->installUpdate();
    report("install\t" + pid() + "\t" + runtime->updateError.value().value_or(runtime->updateCheckStatus.value()));
}

void waitForSignals(boost::asio::signal_set& signals, std::shared_ptr<AmbervaleRuntime> runtime,
                    std::shared_ptr<Ending> ending, MainActor& actor) {
    signals.async_wait([&signals, runtime, ending, &actor](const boost::system::error_code& error, int number) {
        if (error) return;
        if (number != SIGUSR1) {
            ending->end();
            return;
        }
        actor.spawn([runtime] { return checkAndInstall(runtime); });
        waitForSignals(signals, runtime, ending, actor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    MainActor actor;
    actor.start();
    auto ending = std::make_shared<Ending>();
    auto environment = AmbervaleRuntimeEnvironment::standard(actor, "127.0.0.1");
    environment.runLaunchTask = false;
    environment.terminate = [ending] {
        report("terminate\t" + pid());
        holdIfAsked();
        ending->end();
    };
    std::shared_ptr<AmbervaleRuntime> runtime;
    boost::asio::signal_set signals(actor.context(), SIGINT, SIGTERM, SIGUSR1);
    actor.call([&] {
        runtime = AmbervaleRuntime::make(std::move(environment));
        waitForSignals(signals, runtime, ending, actor);
        report("launch\t" + pid() + "\t" + runtime->appVersion() + "\t" + std::to_string(runtime->appBuild()) + "\t" +
               joined(argc, argv));
    });
    ending->wait();
    actor.call([&] {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        runtime->prepareForExit();
        runtime.reset();
    });
    actor.stop();
    return 0;
}
