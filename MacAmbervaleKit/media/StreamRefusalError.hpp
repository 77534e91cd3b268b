#pragma once

#include <stdexcept>

#include "protocol/wire/AmbervaleStreamRefusal.hpp"

namespace velto {

// A refused stream request as an exception: the agent port answers its
// message, a viewer gets the refusal itself.
class StreamRefusalError : public std::runtime_error {
public:
    explicit StreamRefusalError(AmbervaleStreamRefusal refusal)
        : std::runtime_error(refusal.message), refusal_(std::move(refusal)) {}

    const AmbervaleStreamRefusal& refusal() const noexcept { return refusal_; }

private:
    AmbervaleStreamRefusal refusal_;
};

}  // namespace velto
