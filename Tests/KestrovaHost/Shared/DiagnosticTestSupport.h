// Helpers of the diagnostics tests: a record's JSON as a reader of the log line sees it, its key set, long texts.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/JSON.h"
#include "Support/RepeatedText.h"

namespace kestrova::testing {

// The record encoded as a log line and parsed back; null when the record cannot be encoded.
template <typename Record>
json::JSON encodedAndParsed(const Record& record) {
    const auto object = record.jsonObject();
    if (!object) return nullptr;
    const auto parsed = json::parse(json::compact(*object));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(nullptr);
}

inline std::set<std::string> keysOf(const json::JSON& object) {
    std::set<std::string> keys;
    if (!object.is_object()) return keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

inline std::set<std::string> withoutKeys(std::set<std::string> keys, const std::set<std::string>& removed) {
    for (const auto& key : removed) keys.erase(key);
    return keys;
}

// A text of exactly `characters` characters mixing Chinese, a two-scalar emoji and ASCII, so a cut by bytes or by
// scalars would show.
inline std::string mixedText(std::size_t characters) {
    static constexpr std::string_view units[] = {"字", "👍🏽", "a", "文"};
    std::string text;
    for (std::size_t index = 0; index < characters; ++index) text += units[index % 4];
    return text;
}

} // namespace kestrova::testing
