/*
 * Wraps an ICU collator that is opened once on construction, used for each comparison and closed
 * on destruction. If no collator can be opened, or a comparison fails, ordering falls back to
 * plain bytes.
 */
#include "KestrovaCore/Dictionary/Internal/LocalizedOrder.h"

#include <unicode/ucol.h>

#include "KestrovaPlatform/Base/SystemLocale.h"

namespace kestrova::dictionary_text {

struct LocalizedCaseInsensitiveOrder::Impl {
    UCollator* collator = nullptr;
};

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder()
    : LocalizedCaseInsensitiveOrder(systemLocale()->currentLocaleIdentifier()) {}

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder(const std::string& localeIdentifier)
    : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    impl_->collator = ucol_open(localeIdentifier.c_str(), &status);
    // Only real failures count here; ICU reports a locale fallback as a warning, which U_FAILURE
    // ignores.
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        impl_->collator = ucol_open("", &status);
    }
    // Secondary strength compares base letters and accents but stops before case, so "a" and "A"
    // rank equal.
    if (impl_->collator) ucol_setStrength(impl_->collator, UCOL_SECONDARY);
}

LocalizedCaseInsensitiveOrder::~LocalizedCaseInsensitiveOrder() {
    if (impl_->collator) ucol_close(impl_->collator);
}

int LocalizedCaseInsensitiveOrder::compare(std::string_view a, std::string_view b) const {
    if (impl_->collator) {
        UErrorCode status = U_ZERO_ERROR;
        const auto result = ucol_strcollUTF8(impl_->collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                             static_cast<int32_t>(b.size()), &status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
    }
    // Byte order does distinguish case: "B" sorts before "a" here.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

} // namespace kestrova::dictionary_text
