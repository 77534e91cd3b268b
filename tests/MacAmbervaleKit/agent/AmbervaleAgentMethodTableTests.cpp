#include "MacAmbervaleKit/agent/AmbervaleAgentMethodTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "protocol/wire/AmbervaleRPCMethod.hpp"

namespace velto {
namespace {

// How many entries of all the groups' tables name each method.
std::map<AmbervaleRPCMethod, int> declarationCounts() {
    std::map<AmbervaleRPCMethod, int> counts;
    for (const auto& group : AmbervaleAgentMethodTable::groups()) {
        for (const AmbervaleAgentMethodEntry& entry : group) {
            ++counts[entry.method];
            EXPECT_NE(entry.handler, nullptr) << rawValue(entry.method);
        }
    }
    return counts;
}

// The gates answer "session.hello" and the dispatcher itself "ping" and
// "ambervale.info"; every other method of the protocol belongs to exactly one
// group, so none is lost and none is served twice.
TEST(AmbervaleAgentMethodTableTests, EveryOtherMethodBelongsToExactlyOneGroup) {
    const auto counts = declarationCounts();
    for (const AmbervaleRPCMethod method : kAmbervaleRPCMethods.allCases()) {
        const bool answeredBeforeTheGroups = method == AmbervaleRPCMethod::sessionHello ||
                                             method == AmbervaleRPCMethod::ping ||
                                             method == AmbervaleRPCMethod::ambervaleInfo;
        const auto found = counts.find(method);
        EXPECT_EQ(found == counts.end() ? 0 : found->second, answeredBeforeTheGroups ? 0 : 1)
            << std::string(rawValue(method));
    }
}

}  // namespace
}  // namespace velto
