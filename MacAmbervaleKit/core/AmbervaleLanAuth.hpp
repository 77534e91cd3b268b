#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/AmbervaleRPCMethod.hpp"

namespace velto {

// The credential rule of the LAN, shared by the agent port and the input
// channel: a few read-only methods are open to anyone on the network; every
// other request needs a connection that presented a ticket, or the pairing PIN.
namespace AmbervaleLanAuth {

using VerifyPIN = std::function<bool(const std::string&)>;

inline constexpr std::array<AmbervaleRPCMethod, 15> openMethods{
    AmbervaleRPCMethod::ping,
    AmbervaleRPCMethod::ambervaleInfo,
    AmbervaleRPCMethod::simulatorsList,
    AmbervaleRPCMethod::streamInfo,
    AmbervaleRPCMethod::portsList,
    AmbervaleRPCMethod::macAppsList,
    AmbervaleRPCMethod::macWindowsList,
    AmbervaleRPCMethod::macDisplaysList,
    AmbervaleRPCMethod::macStreamGetTarget,
    AmbervaleRPCMethod::automationsList,
    AmbervaleRPCMethod::scriptsList,
    AmbervaleRPCMethod::mcpList,
    AmbervaleRPCMethod::skillsList,
    AmbervaleRPCMethod::usbClientSharesList,
    AmbervaleRPCMethod::signingStatus,
};

inline constexpr std::string_view credentialRequiredMessage =
    "credential required: send a valid session.hello ticket or set \"pin\" on the request with the Ambervale "
    "pairing PIN (see docs/ambervale/agent-protocol.md)";

bool isOpen(AmbervaleRPCMethod method);

// Whether the request carries a PIN at all: an empty "pin" counts as none.
bool pinPresent(const std::optional<std::string>& pin);

// An open method, a ticketed connection, or a present PIN that the check
// accepts. Without a check no PIN is accepted.
bool allows(AmbervaleRPCMethod method, bool hasTicket, const std::optional<std::string>& pin,
            const VerifyPIN& verifyPIN);

// The input channel's variant: nothing is open there.
bool allowsInput(bool hasTicket, const std::optional<std::string>& pin, const VerifyPIN& verifyPIN);

}  // namespace AmbervaleLanAuth
}  // namespace velto
