#pragma once

#include <string>

namespace velto {

// Whether a dotted address lies in a private range (10/8, 172.16/12,
// 192.168/16) or the carrier-grade NAT range 100.64/10: a gateway that
// reports one is itself behind another NAT. Lenient like a log check should
// be: empty parts are dropped, and anything short of four numbers is false.
bool isPrivateOrCGNATIPv4(const std::string& address);

}  // namespace velto
