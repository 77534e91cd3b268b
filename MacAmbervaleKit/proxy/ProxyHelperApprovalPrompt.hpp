#pragma once

#include <string>

namespace velto {

// The pending question to the owner about the privileged proxy helper.
struct ProxyHelperApprovalPrompt {
    std::string id;  // a new UUID per prompt
    // An active proxy profile waits for the helper.
    bool affirmative = false;

    bool operator==(const ProxyHelperApprovalPrompt&) const = default;

    static constexpr const char* appDisplayName = "Velto Mac Ambervale";
    static constexpr const char* openButtonTitle = "Copy Approval Command";
    // The step an administrator takes; the windows copy it with this
    // account's uid and the helper's full path.
    static constexpr const char* approvalStep = "sudo VeltoProxyHelper --approve <uid>";
    static constexpr const char* dismissButtonTitle = "Not now";

    std::string title() const;
    std::string message() const;
};

}  // namespace velto
