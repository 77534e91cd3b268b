#include "protocol/cloud/CloudBugReportAck.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudBugReportAck = R"({"id":"bug-1","status":"received","created_at":"2025-03-04T05:06:07Z"})";

TEST(CloudBugReportAck, KeyRules) {
    const std::vector<std::string> keys{"id", "status", "created_at"};
    test::expectRoundTrip<CloudBugReportAck>(kFullCloudBugReportAck);
    test::expectRequiredKeys<CloudBugReportAck>(kFullCloudBugReportAck, keys);
    test::expectKeysMatchedExactly<CloudBugReportAck>(kFullCloudBugReportAck, keys, {});
}

}  // namespace
}  // namespace velto
