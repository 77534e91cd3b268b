#pragma once

#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// Method names of the tablet link's RPC. The table is also the JSON codec.
enum class PadLinkRPCMethod {
    ping,
    hello,
    sessionGet,
    agentList,
    agentSelect,
    agentSend,
    agentStop,
    agentSetDraft,
    agentNew,
    terminalList,
    terminalAttach,
    terminalInput,
    gitStatus,
    gitCommit,
    gitPush,
    gitPull,
    portsList,
    previewOpen,
    previewHTTP,
    buildsList,
    commandRun,
    streamInfo,
    notifyAck,
};

inline constexpr RawStringTable<PadLinkRPCMethod, 23> kPadLinkRPCMethods{
    "PadLinkRPCMethod",
    {"ping", "hello", "session.get", "agent.list", "agent.select", "agent.send", "agent.stop", "agent.setDraft",
     "agent.new", "terminal.list", "terminal.attach", "terminal.input", "git.status", "git.commit", "git.push",
     "git.pull", "ports.list", "preview.open", "preview.http", "builds.list", "command.run", "stream.info",
     "notify.ack"}};

inline constexpr std::string_view rawValue(PadLinkRPCMethod method) { return kPadLinkRPCMethods.rawValue(method); }

inline constexpr std::optional<PadLinkRPCMethod> parsePadLinkRPCMethod(std::string_view text) {
    return kPadLinkRPCMethods.parse(text);
}

}  // namespace velto
