#include "MacAmbervaleKit/core/RemovalFailures.hpp"

#include <exception>

namespace velto {

void RemovalFailures::attempt(const std::string& what, const std::function<void()>& remove) {
    try {
        remove();
    } catch (const std::exception& error) {
        stayed_.push_back(what + " (" + error.what() + ")");
    }
}

std::string RemovalFailures::describe() const {
    std::string text = "Could not remove ";
    for (std::size_t i = 0; i < stayed_.size(); ++i) {
        if (i > 0) text += ", ";
        text += stayed_[i];
    }
    return text;
}

}  // namespace velto
