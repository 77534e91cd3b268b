#include <gtest/gtest.h>

#include "protocol/wire/AmbervaleRPCRequest.hpp"
#include "protocol/wire/AmbervaleRPCResponse.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

AmbervaleRPCRequest request(const char* text) { return AmbervaleRPCRequest::fromJSON(parseJSON(text)); }
AmbervaleRPCResponse response(const char* text) { return AmbervaleRPCResponse::fromJSON(parseJSON(text)); }

TEST(AmbervaleRPCRequest, MinimalRequestWritesBackOnlyItsThreeKeys) {
    auto r = request(R"({"jsonrpc":"2.0","id":"7","method":"ping"})");
    EXPECT_EQ(r.id, "7");
    EXPECT_EQ(r.method, "ping");
    EXPECT_FALSE(r.params);
    EXPECT_FALSE(r.pin);
    EXPECT_EQ(r.toJSON(), parseJSON(R"({"jsonrpc":"2.0","id":"7","method":"ping"})"));
}

TEST(AmbervaleRPCRequest, DecodingTable) {
    struct Case {
        const char* text;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"1.0","id":"7","method":"ping"})", true},
        {R"({"jsonrpc":"2.0","id":"7","method":"no.such.method"})", true},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping","params":null,"pin":null,"extra":[1]})", true},
        {R"({"id":"7","method":"ping"})", false},
        {R"({"jsonrpc":"2.0","method":"ping"})", false},
        {R"({"jsonrpc":"2.0","id":"7"})", false},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", false},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false},
        {R"({"jsonrpc":2,"id":"7","method":"ping"})", false},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping","params":[1]})", false},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping","params":"x"})", false},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping","pin":123456})", false},
        {R"(["jsonrpc","2.0"])", false},
    };
    for (const auto& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(request(c.text)) << c.text;
        } else {
            EXPECT_THROW(request(c.text), DecodingError) << c.text;
        }
    }
}

TEST(AmbervaleRPCRequest, NullOptionalsReadAsAbsentAndAreNotWritten) {
    auto r = request(R"({"jsonrpc":"2.0","id":"1","method":"ping","params":null,"pin":null})");
    EXPECT_FALSE(r.params);
    EXPECT_FALSE(r.pin);
    auto j = r.toJSON();
    EXPECT_FALSE(j.contains("params"));
    EXPECT_FALSE(j.contains("pin"));
}

TEST(AmbervaleRPCRequest, ParamsAndPinRoundTrip) {
    AmbervaleRPCRequest r("abc", AmbervaleRPCMethod::simulatorsBoot,
                          AmbervaleJSON::Object{{"udid", AmbervaleJSON("X")}, {"n", AmbervaleJSON(3)}}, "123456");
    EXPECT_EQ(r.jsonrpc, "2.0");
    EXPECT_EQ(r.method, "simulators.boot");
    auto back = AmbervaleRPCRequest::fromJSON(parseJSON(writeCompactJSON(r.toJSON())));
    EXPECT_EQ(back, r);
}

TEST(AmbervaleRPCResponse, NullResultIsWrittenButReadsBackAsNoResult) {
    AmbervaleRPCResponse r("9", AmbervaleJSON::null());
    auto text = writeCompactJSON(r.toJSON());
    EXPECT_EQ(parseJSON(text), parseJSON(R"({"jsonrpc":"2.0","id":"9","result":null})"));
    auto back = AmbervaleRPCResponse::fromJSON(parseJSON(text));
    EXPECT_FALSE(back.result);
    EXPECT_FALSE(back.error);
}

TEST(AmbervaleRPCResponse, ErrorReplyShape) {
    AmbervaleRPCResponse r("unknown", std::nullopt,
                           AmbervaleRPCError{AmbervaleRPCError::kAgentErrorCode, "bad request"});
    EXPECT_EQ(r.toJSON(),
              parseJSON(R"({"jsonrpc":"2.0","id":"unknown","error":{"code":-32000,"message":"bad request"}})"));
    EXPECT_EQ(AmbervaleRPCResponse::fromJSON(r.toJSON()), r);
}

TEST(AmbervaleRPCResponse, DecodingTable) {
    struct Case {
        const char* text;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"1","result":{"ok":true}})", true},
        {R"({"jsonrpc":"2.0","id":"1","result":1,"error":{"code":1,"message":"m"}})", true},
        {R"({"jsonrpc":"2.0","id":"1","error":null})", true},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000.0,"message":"m"}})", true},
        {R"({"jsonrpc":"2.0","result":1})", false},
        {R"({"id":"1","result":1})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":1.5,"message":"m"}})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":1e19,"message":"m"}})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":"1","message":"m"}})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":{"code":1}})", false},
        {R"({"jsonrpc":"2.0","id":"1","error":"boom"})", false},
    };
    for (const auto& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(response(c.text)) << c.text;
        } else {
            EXPECT_THROW(response(c.text), DecodingError) << c.text;
        }
    }
}

}  // namespace
}  // namespace velto
