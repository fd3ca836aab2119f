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

enum class CollatorKind { standardNames, caseInsensitive };

icu::Collator* collatorFor(CollatorCache& cache, const std::string& localeIdentifier, CollatorKind kind) {
    const std::string key = (kind == CollatorKind::standardNames ? "names:" : "case-insensitive:") + localeIdentifier;
    auto found = cache.collators.find(key);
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
        if (kind == CollatorKind::standardNames) {
            collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        } else {
            // Secondary strength: letters and accents count, case does not.
            collator->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
        }
    }
    return cache.collators.emplace(key, std::move(collator)).first->second.get();
}

int compareWith(std::string_view a, std::string_view b, const std::string& localeIdentifier, CollatorKind kind) {
    const auto left = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const auto right = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    auto& cache = collatorCache();
    std::lock_guard lock(cache.mutex);
    icu::Collator* collator = collatorFor(cache, localeIdentifier, kind);
    if (collator == nullptr) return left.compare(right); // no collation data at all: code-unit order
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compare(left, right, status);
    if (U_FAILURE(status)) return left.compare(right);
    return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

} // namespace

int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier) {
    return compareWith(a, b, localeIdentifier, CollatorKind::standardNames);
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier) {
    return compareWith(a, b, localeIdentifier, CollatorKind::caseInsensitive);
}

} // namespace kestrova::text
