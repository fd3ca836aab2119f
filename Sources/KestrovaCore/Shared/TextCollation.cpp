#include "KestrovaCore/Shared/Text.h"

#include <map>
#include <memory>
#include <mutex>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrova::text {
namespace {

// Collators are costly to open; keep one per locale. compare() on a shared collator is not guaranteed to be
// thread-safe, so each use happens under the lock.
struct CollatorCache {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<icu::Collator>> collators;
};

CollatorCache& collatorCache() {
    static CollatorCache cache;
    return cache;
}

icu::Collator* collatorFor(CollatorCache& cache, const std::string& localeIdentifier) {
    auto found = cache.collators.find(localeIdentifier);
    if (found != cache.collators.end()) return found->second.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale::createCanonical(localeIdentifier.c_str()), status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) collator.reset();
    }
    if (collator) {
        status = U_ZERO_ERROR;
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return cache.collators.emplace(localeIdentifier, std::move(collator)).first->second.get();
}

} // namespace

int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier) {
    const auto left = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const auto right = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    auto& cache = collatorCache();
    std::lock_guard lock(cache.mutex);
    icu::Collator* collator = collatorFor(cache, localeIdentifier);
    if (collator == nullptr) return left.compare(right); // no collation data at all: code-unit order
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compare(left, right, status);
    if (U_FAILURE(status)) return left.compare(right);
    return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

} // namespace kestrova::text
