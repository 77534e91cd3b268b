#include "protocol/wire/JSONText.hpp"

#include "protocol/wire/Error.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

// Measures nesting before the parser sees the text, so a hostile document of
// a million '[' is refused in one linear pass instead of building a deep tree
// whose destruction recurses.
bool nestingWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

}  // namespace

Json parseJSON(std::string_view text, std::size_t maxDepth) {
    if (!nestingWithin(text, maxDepth)) {
        throw DecodingError("JSON nests deeper than " + std::to_string(maxDepth) + " levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // nlohmann's own message quotes the bytes it last read, which may be a
        // PIN or a ticket: say only where the text went wrong.
        throw DecodingError("invalid JSON at byte " + std::to_string(e.byte));
    } catch (const Json::exception&) {
        throw DecodingError("invalid JSON");
    }
}

std::string writeCompactJSON(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string writeStoredJSON(const Json& value) {
    // nlohmann's object type is an ordered map, so keys come out sorted.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const UTF8Sequence sequence = utf8SequenceAt(text, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

}  // namespace velto
