// The platform's localized case-insensitive comparison, held open for a whole sort: the order a user of the locale
// expects a list in (accents and script order count, letter case does not).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrova::dictionary_text {

class LocalizedCaseInsensitiveOrder {
public:
    // The current system locale's order.
    LocalizedCaseInsensitiveOrder();
    // A locale identifier such as "zh_CN" or "en_US"; an unknown one falls back to the root order.
    explicit LocalizedCaseInsensitiveOrder(const std::string& localeIdentifier);
    ~LocalizedCaseInsensitiveOrder();
    LocalizedCaseInsensitiveOrder(const LocalizedCaseInsensitiveOrder&) = delete;
    LocalizedCaseInsensitiveOrder& operator=(const LocalizedCaseInsensitiveOrder&) = delete;

    // Negative when `a` comes first, zero when the two rank equal, positive when `b` comes first.
    // Safe to call from several threads at once.
    int compare(std::string_view a, std::string_view b) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova::dictionary_text
