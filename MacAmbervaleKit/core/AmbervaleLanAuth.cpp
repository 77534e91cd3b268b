#include "MacAmbervaleKit/core/AmbervaleLanAuth.hpp"

#include <algorithm>

namespace velto::AmbervaleLanAuth {

bool isOpen(AmbervaleRPCMethod method) {
    return std::find(openMethods.begin(), openMethods.end(), method) != openMethods.end();
}

bool pinPresent(const std::optional<std::string>& pin) { return pin && !pin->empty(); }

bool allowsInput(bool hasTicket, const std::optional<std::string>& pin, const VerifyPIN& verifyPIN) {
    if (hasTicket) return true;
    return pinPresent(pin) && verifyPIN && verifyPIN(*pin);
}

bool allows(AmbervaleRPCMethod method, bool hasTicket, const std::optional<std::string>& pin,
            const VerifyPIN& verifyPIN) {
    return isOpen(method) || allowsInput(hasTicket, pin, verifyPIN);
}

}  // namespace velto::AmbervaleLanAuth
