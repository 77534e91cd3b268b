#pragma once

#include <map>
#include <string>

namespace velto {

// NAME=value lines as the MCP editor takes them: blanks around a line and
// around the name are dropped, the value is kept as typed after the first
// "=", lines that are empty, start with "#" or have no name are skipped, and
// the last line for a name wins.
std::map<std::string, std::string> parseEnvLines(const std::string& text);

// Whether an e-mail field holds something worth sending: after trimming
// blanks and line breaks, an "@", a "." and more than four characters
// (grapheme clusters, not bytes).
bool emailLooksValid(const std::string& text);

}  // namespace velto
