#include "protocol/wire/PadLinkRPCMethod.hpp"

#include <gtest/gtest.h>

#include <set>

#include "protocol/wire/PadLinkRPCEvent.hpp"

namespace velto {
namespace {

TEST(PadLinkRPCMethod, EveryNameMapsBackToItsCase) {
    std::set<std::string_view> names;
    for (auto method : kPadLinkRPCMethods.allCases()) {
        names.insert(rawValue(method));
        EXPECT_EQ(parsePadLinkRPCMethod(rawValue(method)), method);
    }
    EXPECT_EQ(names.size(), 23u);
}

TEST(PadLinkRPCMethod, ExactNames) {
    EXPECT_EQ(parsePadLinkRPCMethod("agent.setDraft"), PadLinkRPCMethod::agentSetDraft);
    EXPECT_EQ(parsePadLinkRPCMethod("preview.http"), PadLinkRPCMethod::previewHTTP);
    EXPECT_EQ(parsePadLinkRPCMethod("session.get"), PadLinkRPCMethod::sessionGet);
    EXPECT_EQ(parsePadLinkRPCMethod("notify.ack"), PadLinkRPCMethod::notifyAck);
    EXPECT_EQ(rawValue(PadLinkRPCMethod::ping), "ping");
    EXPECT_EQ(rawValue(PadLinkRPCMethod::streamInfo), "stream.info");
    for (const char* text : {"agent.setdraft", "preview.HTTP", "Ping", "notify", "agent.patch", "", "git.status "}) {
        EXPECT_FALSE(parsePadLinkRPCMethod(text)) << text;
    }
}

TEST(PadLinkRPCEvent, ExactNames) {
    EXPECT_EQ(parsePadLinkRPCEvent("notify"), PadLinkRPCEvent::notify);
    EXPECT_EQ(parsePadLinkRPCEvent("agent.patch"), PadLinkRPCEvent::agentPatch);
    EXPECT_EQ(parsePadLinkRPCEvent("session.changed"), PadLinkRPCEvent::sessionChanged);
    EXPECT_EQ(parsePadLinkRPCEvent("terminal.out"), PadLinkRPCEvent::terminalOut);
    EXPECT_EQ(parsePadLinkRPCEvent("build.changed"), PadLinkRPCEvent::buildChanged);
    for (const char* text : {"notify.ack", "Notify", "terminal.input", ""}) {
        EXPECT_FALSE(parsePadLinkRPCEvent(text)) << text;
    }
}

TEST(PadLinkRPCMethod, JSONFormIsTheRawText) {
    EXPECT_EQ(kPadLinkRPCMethods.toJSON(PadLinkRPCMethod::gitPull), Json("git.pull"));
    EXPECT_EQ(kPadLinkRPCMethods.fromJSON(Json("command.run")), PadLinkRPCMethod::commandRun);
    EXPECT_THROW(kPadLinkRPCMethods.fromJSON(Json("command.Run")), DecodingError);
    EXPECT_THROW(kPadLinkRPCMethods.fromJSON(Json(3)), DecodingError);
    EXPECT_EQ(kPadLinkRPCEvents.fromJSON(Json("build.changed")), PadLinkRPCEvent::buildChanged);
    EXPECT_THROW(kPadLinkRPCEvents.fromJSON(Json("git.push")), DecodingError);
}

}  // namespace
}  // namespace velto
