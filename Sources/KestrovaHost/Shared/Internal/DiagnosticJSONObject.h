// Builds the JSON object of one diagnostics record: keys are the field names, absent optionals are left out, and a
// floating-point value that is not finite makes the whole record unencodable (such a record is dropped, not written
// with a null in its place).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova::diagnostics {

template <typename T>
concept DiagnosticRecord = requires(const T& record) {
    { record.jsonObject() } -> std::same_as<std::optional<json::JSON>>;
};

class DiagnosticJSONObject {
public:
    template <typename T>
    void set(const std::string& key, const T& value) {
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
            object_[key] = value;
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!json::isEncodable(static_cast<double>(value))) encodable_ = false;
            object_[key] = value;
        } else if constexpr (std::is_integral_v<T>) {
            object_[key] = value;
        } else if constexpr (DiagnosticRecord<T>) {
            object_[key] = nested(value);
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this field type");
        }
    }

    template <typename T>
    void set(const std::string& key, const std::optional<T>& value) {
        if (value) set(key, *value);
    }

    template <typename T>
    void set(const std::string& key, const std::vector<T>& values) {
        json::JSON array = json::JSON::array();
        for (const auto& value : values) {
            if constexpr (std::is_same_v<T, std::string>) {
                array.push_back(value);
            } else {
                static_assert(DiagnosticRecord<T>, "no JSON form for this element type");
                array.push_back(nested(value));
            }
        }
        object_[key] = std::move(array);
    }

    // The object, or none when a value cannot be encoded.
    std::optional<json::JSON> result() const {
        if (!encodable_) return std::nullopt;
        return object_;
    }

private:
    template <DiagnosticRecord T>
    json::JSON nested(const T& record) {
        auto object = record.jsonObject();
        if (!object) {
            encodable_ = false;
            return nullptr;
        }
        return std::move(*object);
    }

    json::JSON object_ = json::JSON::object();
    bool encodable_ = true;
};

} // namespace kestrova::diagnostics
