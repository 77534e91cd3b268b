#include "MacAmbervaleKit/ssh/forward/AmbervaleDirectTCPIPDelegate.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"

namespace velto {
namespace {

std::string target(const AmbervaleDirectTCPIPDelegate::Request& request) {
    return LogLineText::clientText(request.host) + ":" + std::to_string(request.port);
}

}  // namespace

AmbervaleDirectTCPIPDelegate::AmbervaleDirectTCPIPDelegate(std::chrono::milliseconds connectTimeout)
    : connectTimeout_(connectTimeout) {}

TCPConnectOutcome AmbervaleDirectTCPIPDelegate::connectTarget(const Request& request,
                                                              const BoundedTCPConnect::BeforeConnect& beforeConnect) const {
    AmbervaleFileLogger::logLine(
        "direct-tcpip \u2192 " + target(request) + " user=" + LogLineText::clientText(request.user.value_or("?")),
        "ssh");
    TCPConnectOutcome outcome;
    if (request.port < 0 || request.port > 65535) {
        outcome.failure = "port " + std::to_string(request.port) + " is out of range";
    } else {
        outcome = BoundedTCPConnect::connect(request.host, static_cast<std::uint16_t>(request.port), connectTimeout_,
                                             beforeConnect);
    }
    if (!outcome.connected()) reportFailure(request, outcome.failure);
    return outcome;
}

void AmbervaleDirectTCPIPDelegate::reportConnected(const Request& request) const {
    AmbervaleFileLogger::logLine("direct-tcpip connected " + target(request), "ssh");
}

void AmbervaleDirectTCPIPDelegate::reportFailure(const Request& request, const std::string& description) const {
    AmbervaleFileLogger::logLine("direct-tcpip FAIL " + target(request) + ": " + description, "ssh");
}

}  // namespace velto
