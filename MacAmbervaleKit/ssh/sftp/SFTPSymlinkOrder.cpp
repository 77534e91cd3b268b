#include "MacAmbervaleKit/ssh/sftp/SFTPSymlinkOrder.hpp"

namespace velto::SFTPSymlinkOrders {

SFTPSymlinkOrder forClient(std::string_view identification) {
    // "SSH-protoversion-softwareversion comments": the software version is
    // what follows the second dash. The underscore keeps libssh2 apart
    // from libssh.
    std::size_t first = identification.find('-');
    std::size_t second = first == std::string_view::npos ? first : identification.find('-', first + 1);
    if (second == std::string_view::npos) return SFTPSymlinkOrder::targetFirst;
    std::string_view software = identification.substr(second + 1);
    // asyncssh reverses for any server whose identification holds
    // "OpenSSH", as this one's does; libssh only for one whose OpenSSH
    // version it can read, which this one gives none.
    if (software.starts_with("libssh_")) return SFTPSymlinkOrder::linkFirst;
    return SFTPSymlinkOrder::targetFirst;
}

const char* name(SFTPSymlinkOrder order) {
    return order == SFTPSymlinkOrder::linkFirst ? "link first" : "target first";
}

}  // namespace velto::SFTPSymlinkOrders
