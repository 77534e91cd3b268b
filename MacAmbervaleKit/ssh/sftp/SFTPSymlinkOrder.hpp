#pragma once

#include <string_view>

namespace velto {

// The order of the two paths of a SYMLINK request. The protocol's draft puts
// the link's path first; OpenSSH's server has always read the target first,
// and so OpenSSH's client, paramiko and sshfs send the target first to every
// server. Clients built to talk to both kinds decide by the server's
// identification: asyncssh sends the target first to a server whose
// identification holds "OpenSSH" (or paramiko), as this server's does
// ("OpenSSH_compatible"); libssh only to one whose OpenSSH version number it
// reads, and this server gives none, so libssh sends the draft's order.
// What each client sends here is logged with every SYMLINK request.
enum class SFTPSymlinkOrder { targetFirst, linkFirst };

namespace SFTPSymlinkOrders {

// The order a client sends here, told by the software version in its
// identification line ("SSH-2.0-AsyncSSH_2.10.1"); the target comes first
// for every client not known to do otherwise.
SFTPSymlinkOrder forClient(std::string_view identification);

const char* name(SFTPSymlinkOrder order);

}  // namespace SFTPSymlinkOrders
}  // namespace velto
