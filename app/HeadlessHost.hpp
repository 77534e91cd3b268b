#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto {

// The host without a window: the runtime alone, accepting from launch on
// since no one can press Start. It prints the ports and the pairing PIN once
// when accepting first begins, answers every port-conflict prompt with
// cancel (orphaned shells are still reclaimed unasked), and on SIGINT or
// SIGTERM stops accepting and exits cleanly, so the next launch does not
// take the exit for a crash. Work still blocked a few seconds after the stop
// is named in the log and left behind (HostStop), so the host ends whatever
// a program or a peer holds.
class HeadlessHost {
public:
    struct Options {
        std::string listenHost = "0.0.0.0";
        std::optional<int> sshPort;
        std::optional<int> agentPort;
        std::optional<int> mediaPort;
        std::optional<int> mediaHTTPPort;
        std::optional<int> inputPort;
        // A URL this launch was opened with (the callback scheme's desktop
        // entry passes it as the one plain argument); taken once running.
        std::optional<std::string> openURL;
    };

    // Options from the command line (without argv[0]); throws
    // std::invalid_argument for an unknown option, a bad value or a second URL.
    static Options parse(const std::vector<std::string>& arguments);

    // Runs until a signal or a start the host gives up on; answers the exit status.
    static int run(const Options& options);
};

}  // namespace velto
