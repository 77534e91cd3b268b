#pragma once

// Key checks for the cloud's records, on top of the shared wire record
// checks: keys are matched exactly as listed (another spelling of a key is
// just an unknown key), unknown keys are ignored and never written back, and
// optional lists keep "absent" apart from "empty".

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/RecordShapeChecks.hpp"

namespace velto::test {

// The key as a careless encoder would spell it: snake_case <-> camelCase, or
// a capitalised first letter for a one-word key.
inline std::string respelled(const std::string& key) {
    std::string out;
    if (key.find('_') != std::string::npos) {
        bool upper = false;
        for (char c : key) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
            upper = false;
        }
        return out;
    }
    for (char c : key) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            out.push_back('_');
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else {
            out.push_back(c);
        }
    }
    if (out == key) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Under another spelling a required key is missing and an optional one
// absent; a key the record does not list changes nothing and is not written.
template <class T>
void expectKeysMatchedExactly(const std::string& fullText, const std::vector<std::string>& required,
                              const std::vector<std::string>& optional) {
    const Json full = parseJSON(fullText);
    const T complete = T::fromJSON(full);
    auto respelledInput = [&](const std::string& key) {
        Json input = full;
        input[respelled(key)] = input[key];
        input.erase(key);
        return input;
    };
    for (const std::string& key : required) {
        SCOPED_TRACE("required key " + key + " spelled " + respelled(key));
        EXPECT_THROW(T::fromJSON(respelledInput(key)), DecodingError);
    }
    for (const std::string& key : optional) {
        SCOPED_TRACE("optional key " + key + " spelled " + respelled(key));
        Json missing = full;
        missing.erase(key);
        EXPECT_EQ(T::fromJSON(respelledInput(key)), T::fromJSON(missing));
    }
    Json extra = full;
    extra["unlisted_key"] = Json::object({{"nested", true}});
    const T decoded = T::fromJSON(extra);
    EXPECT_EQ(decoded, complete);
    EXPECT_FALSE(decoded.toJSON().contains("unlisted_key"));
}

// An optional list: missing or null is absent and stays unwritten; an empty
// array is a present, empty list and is written back; anything but an array,
// or an element of the wrong type, fails the whole record.
template <class T>
void expectOptionalListKeys(const std::string& fullText, const std::vector<std::string>& keys) {
    const Json full = parseJSON(fullText);
    for (const std::string& key : keys) {
        SCOPED_TRACE("optional list key " + key);
        ASSERT_TRUE(full.contains(key) && full[key].is_array() && !full[key].empty());
        Json missing = full;
        missing.erase(key);
        Json null = full;
        null[key] = nullptr;
        for (const Json& input : {missing, null}) {
            EXPECT_EQ(canonical(T::fromJSON(input).toJSON()), canonical(missing));
        }
        Json empty = full;
        empty[key] = Json::array();
        const T decodedEmpty = T::fromJSON(empty);
        EXPECT_NE(decodedEmpty, T::fromJSON(missing));
        EXPECT_EQ(decodedEmpty.toJSON().at(key), Json::array());
        Json notArray = full;
        notArray[key] = full[key][0];
        Json badElement = full;
        badElement[key].push_back(Json(42));
        if (full[key][0].is_number()) badElement[key].back() = "42";
        for (const Json* input : {&notArray, &badElement}) {
            EXPECT_THROW(T::fromJSON(*input), DecodingError) << input->dump();
        }
    }
}

}  // namespace velto::test
