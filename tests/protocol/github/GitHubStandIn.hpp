#pragma once

#include <string>

#include "tests/support/ScriptStandIn.hpp"

namespace velto::test {

// The GitHub API and web server stand-in (tests/e2e/lib/github_standin.py):
// https trusted through caFile, https from an untrusted CA, and plain http.
class GitHubStandIn : public ScriptStandIn {
public:
    GitHubStandIn() : ScriptStandIn("github_standin.py") {}

    // "tls", "untrusted" or "plain".
    std::string origin(const char* listener = "tls") const { return url(listener); }
};

}  // namespace velto::test
