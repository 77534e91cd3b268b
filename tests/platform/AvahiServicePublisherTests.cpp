#include "platform/AvahiServicePublisher.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

// The registration itself is exercised against a real daemon in a private
// network namespace (tests/e2e); here only the host without one.
TEST(AvahiServicePublisherTests, NoReachableDaemonMeansUnavailable) {
    test::TempDir dir;
    std::string bus = "unix:path=" + (dir / "no-bus-here").string();
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    bool called = false;
    try {
        AvahiServicePublisher().publish(ServiceRegistration{"Velto · x", "_velto-ambervale._tcp", std::nullopt, 9, {}},
                                        [&](const ServicePublicationEvent&) { called = true; });
        ADD_FAILURE() << "publish succeeded without a bus";
    } catch (const ServicePublisherUnavailable& error) {
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    if (previous) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velto
