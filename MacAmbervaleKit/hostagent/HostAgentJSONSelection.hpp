#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The members of a JSON object that a reader looks at, and inside each the
// members it looks at in turn. Reading a streamed event through a selection
// builds only those: a model's final event repeats the whole answer, and
// its tree was built only to read the event's type.
//
// The reading is exact for whoever reads only selected members: the text
// is checked as a whole as parseJSON checks it (syntax, UTF-8, nesting), a
// repeated key keeps its last value, and every selected value keeps its
// type. An array's elements are read with the array's own selection.
struct HostAgentJSONSelection {
    struct Member {
        std::string_view name;
        // What is selected inside; none keeps the member's whole value.
        const HostAgentJSONSelection* inside = nullptr;
    };
    std::vector<Member> members;

    // The selected part of payload; none when payload is not a JSON object.
    std::optional<Json> read(std::string_view payload) const;
};

}  // namespace velto
