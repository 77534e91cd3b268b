#include "MacAmbervaleKit/ssh/sftp/SFTPSymlinkOrder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto {
namespace {

TEST(SFTPSymlinkOrder, ClientsThatSendTheDraftsOrderHereAreKnownByTheirSoftwareVersion) {
    struct Case {
        const char* identification;
        SFTPSymlinkOrder order;
    };
    const std::vector<Case> cases = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10", SFTPSymlinkOrder::targetFirst},
        {"SSH-2.0-paramiko_2.12.0", SFTPSymlinkOrder::targetFirst},
        {"SSH-2.0-AsyncSSH_2.10.1", SFTPSymlinkOrder::targetFirst},
        {"SSH-2.0-libssh_0.10.6", SFTPSymlinkOrder::linkFirst},
        {"SSH-2.0-libssh2_1.10.0", SFTPSymlinkOrder::targetFirst},
        {"SSH-2.0-Go", SFTPSymlinkOrder::targetFirst},
        {"SSH-2.0-OpenSSH_9.2 libssh_0.10.6", SFTPSymlinkOrder::targetFirst},  // only the software version counts
        {"SSH-1.99-libssh_0.9.6", SFTPSymlinkOrder::linkFirst},
        {"libssh_0.10.6", SFTPSymlinkOrder::targetFirst},
        {"", SFTPSymlinkOrder::targetFirst},
    };
    for (const auto& c : cases) EXPECT_EQ(SFTPSymlinkOrders::forClient(c.identification), c.order) << c.identification;
}

}  // namespace
}  // namespace velto
