#include "protocol/wire/AmbervaleMCPCallResult.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

TEST(AmbervaleMCPCallResult, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMCPCallResult>(R"({"ok":true,"text":"42 results","isError":false})");
    test::expectRoundTrip<AmbervaleMCPCallResult>(R"({"ok":false,"text":"","isError":true})");
}

TEST(AmbervaleMCPCallResult, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleMCPCallResult>(R"({"ok":false,"text":"tool failed","isError":true})",
                                                     {"ok", "text", "isError"});
}

}  // namespace
}  // namespace velto
