#pragma once

// Checks every wire record must pass, driven by a peer's JSON text and the
// lists of required and optional keys taken from the record's definition.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto::test {

// The compact text with sorted keys: tells 1 from 1.0, which Json's == does not.
inline std::string canonical(const Json& value) { return value.dump(); }

// A peer's JSON decodes, writes back to the same JSON (number forms included)
// and the written JSON decodes to an equal record.
template <class T>
void expectRoundTrip(const std::string& peerText) {
    SCOPED_TRACE(peerText);
    const Json peer = parseJSON(peerText);
    const T decoded = T::fromJSON(peer);
    const Json written = decoded.toJSON();
    EXPECT_EQ(canonical(written), canonical(peer));
    EXPECT_EQ(T::fromJSON(written), decoded);
}

// Each required key, when missing, null or of another JSON type, fails the
// whole record; the complete record decodes.
template <class T>
void expectRequiredKeys(const std::string& fullText, const std::vector<std::string>& required) {
    const Json full = parseJSON(fullText);
    EXPECT_NO_THROW(T::fromJSON(full));
    for (const std::string& key : required) {
        SCOPED_TRACE("required key " + key);
        ASSERT_TRUE(full.contains(key));
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(T::fromJSON(missing), DecodingError);
        Json null = full;
        null[key] = nullptr;
        EXPECT_THROW(T::fromJSON(null), DecodingError);
        Json wrong = full;
        wrong[key] = Json::array();
        EXPECT_THROW(T::fromJSON(wrong), DecodingError);
    }
}

// Each optional key may be missing or null: the record decodes with the field
// absent, writing it again leaves the key out, and the record differs from the
// one that had the value. A value of another JSON type still fails.
template <class T>
void expectOptionalKeys(const std::string& fullText, const std::vector<std::string>& optional) {
    const Json full = parseJSON(fullText);
    const T complete = T::fromJSON(full);
    for (const std::string& key : optional) {
        SCOPED_TRACE("optional key " + key);
        ASSERT_TRUE(full.contains(key));
        Json missing = full;
        missing.erase(key);
        Json null = full;
        null[key] = nullptr;
        for (const Json& input : {missing, null}) {
            const T decoded = T::fromJSON(input);
            EXPECT_FALSE(decoded == complete);
            EXPECT_EQ(canonical(decoded.toJSON()), canonical(missing));
        }
        Json wrong = full;
        wrong[key] = Json::array();
        EXPECT_THROW(T::fromJSON(wrong), DecodingError);
    }
}

}  // namespace velto::test
