#pragma once

// Required keys that hold arrays: RecordShapeChecks.hpp swaps in an empty
// array as its "wrong type", which is a valid value for these keys, so they
// get checks of their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto::test {

// Each list key, when missing, null, not an array, or holding an element of
// the wrong JSON type, fails the whole record; an empty array is a value.
template <class T>
void expectRequiredListKeys(const std::string& fullText, const std::vector<std::string>& keys) {
    const Json full = parseJSON(fullText);
    for (const std::string& key : keys) {
        SCOPED_TRACE("list key " + key);
        ASSERT_TRUE(full.contains(key) && full[key].is_array() && !full[key].empty());
        Json missing = full;
        missing.erase(key);
        Json null = full;
        null[key] = nullptr;
        Json notArray = full;
        notArray[key] = full[key][0];
        Json badElement = full;
        badElement[key].push_back(Json(42));
        if (full[key][0].is_number()) badElement[key].back() = "42";
        for (const Json* input : {&missing, &null, &notArray, &badElement}) {
            EXPECT_THROW(T::fromJSON(*input), DecodingError) << input->dump();
        }
        Json empty = full;
        empty[key] = Json::array();
        const T decoded = T::fromJSON(empty);
        EXPECT_EQ(decoded.toJSON().at(key), Json::array()) << "an empty list is written, not left out";
    }
}

}  // namespace velto::test
