// The values the accessibility interface carries: elements of other applications' interfaces (opaque handles),
// texts, Booleans, numbers, character ranges (UTF-16 units), points, sizes, rectangles and arrays of these.
// Geometry is in accessibility screen coordinates: origin at the top left of the primary screen, y downward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrova {

struct AXPoint {
    double x = 0;
    double y = 0;
    bool operator==(const AXPoint&) const = default;
};

struct AXSize {
    double width = 0;
    double height = 0;
    bool operator==(const AXSize&) const = default;
};

struct AXRect {
    AXPoint origin;
    AXSize size;
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    bool intersects(const AXRect& other) const {
        return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() && other.minY() < maxY();
    }
    // The smallest rectangle holding both.
    AXRect united(const AXRect& other) const;
    bool operator==(const AXRect&) const = default;
};

// A character range in UTF-16 code units, as the accessibility interface counts text.
struct AXRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const AXRange&) const = default;
};

// An opaque handle to one element of some application's interface; the default handle refers to nothing.
class AccessibilityElement {
public:
    AccessibilityElement() = default;
    explicit AccessibilityElement(std::uint64_t identifier) : identifier_(identifier) {}
    bool isValid() const { return identifier_ != 0; }
    std::uint64_t identifier() const { return identifier_; }
    bool operator==(const AccessibilityElement&) const = default;

private:
    std::uint64_t identifier_ = 0;
};

struct AccessibilityValue {
    using Array = std::vector<AccessibilityValue>;
    std::variant<std::string, bool, std::int64_t, double, AXRange, AXPoint, AXSize, AXRect, AccessibilityElement, Array>
        storage;

    AccessibilityValue() = default;
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, AccessibilityValue> &&
                 !std::is_same_v<std::remove_cvref_t<T>, int> && !std::is_same_v<std::decay_t<T>, const char*>)
    AccessibilityValue(T value) : storage(std::move(value)) {}
    AccessibilityValue(const char* text) : storage(std::string(text)) {}
    AccessibilityValue(int number) : storage(static_cast<std::int64_t>(number)) {}

    template <typename T>
    const T* get() const { return std::get_if<T>(&storage); }
    bool operator==(const AccessibilityValue&) const = default;
};

} // namespace kestrova
