#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"

namespace velto {

std::string ProxyHelperApprovalPrompt::title() const {
    return affirmative ? "System proxy waiting for the helper" : "Allow the system proxy helper";
}

std::string ProxyHelperApprovalPrompt::message() const {
    const std::string name = appDisplayName;
    const std::string opening =
        name +
        " ships a privileged helper that applies your account's system proxy (PAC) to every network service. It "
        "runs as root, so it serves your account only after an administrator approves it with “" +
        std::string(approvalStep) + "”; no app can approve it for you.\n\n";
    const std::string middle =
        affirmative ? "A proxy profile is published for this account and is waiting: git, the IDE and environment "
                      "variables already use it, but the system-wide proxy cannot be applied without the helper.\n\n"
                    : "Without it, git, the IDE and environment variables still use the proxy — only the system-wide "
                      "proxy stays off.\n\n";
    return opening + middle + "Copy the command, run it in a terminal, then come back — the state updates by itself, "
                              "no relaunch.";
}

}  // namespace velto
