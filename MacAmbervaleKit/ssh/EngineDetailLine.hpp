#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velto {

// One detail line libssh hands its log callback: "<function>: <message>",
// formatted into 1,024 bytes, the terminating NUL among them. The names in
// it are the client's and may hold any of the line's own words, so a line is
// read only when whole, and from both of its ends inward, each part in the
// exact shape libssh writes: what is left in the middle is the name, and a
// name cannot pass for the words around it.
class EngineDetailLine {
public:
    // The longest line libssh hands over. One this long may have been cut
    // short, and then its end is the client's text.
    static constexpr std::size_t kLongestLine = 1023;

    // The message of a line written by `function`, when that is `writer` and
    // the line is whole.
    static std::optional<EngineDetailLine> of(std::string_view function, std::string_view text,
                                              std::string_view writer);

    // Each takes its part off the front or the back of what is left, and
    // answers whether the part was there; when not, nothing is taken.
    bool takeFront(std::string_view words);
    bool takeBack(std::string_view words);
    // A number as libssh prints an int (%d): an optional minus and at most
    // ten digits.
    bool takeNumberBack();

    // What is left between the parts taken.
    std::string_view rest() const { return rest_; }

private:
    explicit EngineDetailLine(std::string_view rest) : rest_(rest) {}

    std::string_view rest_;
};

}  // namespace velto
