#include "KestrovaCore/Shared/Text.h"

#include <map>
#include <memory>
#include <mutex>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrova::text {
namespace {

// Collators are costly to open; keep one per locale and kind. The lock guards the cache only.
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
    icu::Collator* collator = nullptr;
    {
        auto& cache = collatorCache();
        std::lock_guard lock(cache.mutex);
        collator = collatorFor(cache, localeIdentifier, kind);
    }
    if (collator != nullptr) {
        // Comparing does not change a collator, so cached ones are shared between threads without a lock.
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result =
            collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                  icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
    }
    // No collation data at all: byte order, which is code-point order for UTF-8.
    return a < b ? -1 : (a == b ? 0 : 1);
}

} // namespace

int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier) {
    return compareWith(a, b, localeIdentifier, CollatorKind::standardNames);
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier) {
    return compareWith(a, b, localeIdentifier, CollatorKind::caseInsensitive);
}

} // namespace kestrova::text
