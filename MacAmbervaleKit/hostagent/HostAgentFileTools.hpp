#pragma once

#include "MacAmbervaleKit/hostagent/HostAgentArguments.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolContext.hpp"

namespace velto {

// The six file tools. Paths are checked by HostAgentWorkspacePath, then the
// work runs below the holding root's descriptor without following links, so
// a link swapped in after the check makes the call fail instead of leading
// out. Failures throw (HostAgent or FileSystem errors); the executor turns
// them into error results.
namespace HostAgentFileTools {

HostAgentToolResult listDir(const HostAgentArguments& arguments, const HostAgentToolContext& context);
HostAgentToolResult readFile(const HostAgentArguments& arguments, const HostAgentToolContext& context);
HostAgentToolResult writeFile(const HostAgentArguments& arguments, const HostAgentToolContext& context);
HostAgentToolResult createDir(const HostAgentArguments& arguments, const HostAgentToolContext& context);
HostAgentToolResult movePath(const HostAgentArguments& arguments, const HostAgentToolContext& context);
HostAgentToolResult deletePath(const HostAgentArguments& arguments, const HostAgentToolContext& context);

}  // namespace HostAgentFileTools
}  // namespace velto
