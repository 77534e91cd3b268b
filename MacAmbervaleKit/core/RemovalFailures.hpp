#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velto {

// A removal of several things (a key file and the ids beside it, a record and
// its secrets) that tries each whatever became of the others, so that what
// could be removed is gone, and then names what stayed: the caller answers
// one error with it rather than a success that leaves a secret behind.
class RemovalFailures {
public:
    // Runs `remove`; when it throws, notes `what` (a name, never a content)
    // with the error's text, and goes on.
    void attempt(const std::string& what, const std::function<void()>& remove);

    bool empty() const { return stayed_.empty(); }
    // "Could not remove <what> (<why>), <what> (<why>)".
    std::string describe() const;

private:
    std::vector<std::string> stayed_;
};

}  // namespace velto
