/*
 * Fixes the value rules of the knowledge records: how scopes, review confidence, enum names, term
 * JSON and store errors are built, compared and decoded. Constructors clean up what they are
 * given, while decoding takes stored values as they are. The tests work on plain values and need
 * no database.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStoreError.h"

namespace kestrova {
namespace {

using nlohmann::json;

TEST(VoiceQualityKnowledgeRecords, ScopesNormaliseWhenBuiltButNotWhenDecoded) {
    // The constructor trims the blanks and the newline, lowers the case and raises a weight of 0
    // to 1. fromJSON bypasses these steps, so decoded text can differ from a built scope with the
    // same input.
    const VoiceQualityScope built(VoiceQualityScopeKind::webDomain, "  Example.COM\n", 0);
    EXPECT_EQ(built.value, "example.com");
    EXPECT_EQ(built.evidenceWeight, 1);
    const auto decoded =
        VoiceQualityScope::fromJSON(json::parse(R"({"kind":"webDomain","value":"  Example.COM\n","evidenceWeight":0})"));
    EXPECT_EQ(decoded.value, "  Example.COM\n");
    EXPECT_EQ(decoded.evidenceWeight, 0);
    const VoiceQualityScope other(VoiceQualityScopeKind::webDomain, "example.com", 1);
    EXPECT_EQ(built, other);
    // Equal scopes must hash alike, or unordered containers would treat them as different keys.
    EXPECT_EQ(VoiceQualityScopeHash()(built), VoiceQualityScopeHash()(other));
}

TEST(VoiceQualityKnowledgeRecords, ReviewConfidenceIsClamped) {
    struct Case {
        double given, expected;
    };
    // NaN needs its own handling, because every ordered comparison with it is false and a plain
    // clamp would pass it through. Here it has to become 0, the lowest confidence.
    for (const Case c : {Case{1.7, 1}, Case{-0.2, 0}, Case{NAN, 0}, Case{0.85, 0.85}}) {
        EXPECT_EQ(VoiceLearningReview(VoiceLearningReviewState::approved, c.given).confidence, c.expected) << c.given;
    }
}

TEST(VoiceQualityKnowledgeRecords, RawValuesAreExactCaseNames) {
    // Matching respects case, and unknown or empty text gives no value instead of a default.
    EXPECT_FALSE(fromRawValue<VoiceQualityKnowledgeState>("Active"));
    EXPECT_FALSE(fromRawValue<VoiceQualityKnowledgeState>(""));
    EXPECT_EQ(fromRawValue<VoiceQualityKnowledgeState>("archived"), VoiceQualityKnowledgeState::archived);
    EXPECT_TRUE(rawValuesFollowDeclarationOrder<VoiceQualityKnowledgeState>());
    EXPECT_TRUE(rawValuesFollowDeclarationOrder<VoiceQualityKnowledgeSource>());
    EXPECT_TRUE(rawValuesFollowDeclarationOrder<VoiceQualityScopeKind>());
    EXPECT_TRUE(rawValuesFollowDeclarationOrder<VoiceLexiconPriority>());
    EXPECT_TRUE(rawValuesFollowDeclarationOrder<VoiceLearningReviewState>());
    // Adding or removing a state has to be reflected in this number.
    EXPECT_EQ(allCases<VoiceQualityKnowledgeState>().size(), 6u);
}

TEST(VoiceQualityKnowledgeRecords, TermRecordJSONLeavesOutAbsentLegacyFields) {
    VoiceLexiconTermRecord term;
    term.id = "11111111-1111-4111-8111-111111111111";
    term.canonicalText = "Kestrel";
    term.scopes = {VoiceQualityScope(VoiceQualityScopeKind::global, "")};
    const json encoded = term.toJSON();
    // Absent optional fields are left out of the JSON rather than written as null, and the round
    // trip below shows that decoding accepts their absence.
    EXPECT_FALSE(encoded.contains("legacyWeight"));
    EXPECT_FALSE(encoded.contains("legacyNote"));
    EXPECT_EQ(VoiceLexiconTermRecord::fromJSON(encoded), term);
    json missing = encoded;
    // Unlike the legacy fields, scopes is required: decoding throws instead of assuming an empty
    // list.
    missing.erase("scopes");
    EXPECT_THROW(VoiceLexiconTermRecord::fromJSON(missing), json::exception);

    VoiceLexiconTermRecord reordered = term;
    reordered.scopes = {VoiceQualityScope(VoiceQualityScopeKind::workflow, "a"), VoiceQualityScope(VoiceQualityScopeKind::global, "")};
    VoiceLexiconTermRecord swapped = reordered;
    // Equality compares scopes in sequence, so the same two scopes in another order make a
    // different record.
    std::swap(swapped.scopes[0], swapped.scopes[1]);
    EXPECT_NE(reordered, swapped);
}

TEST(VoiceQualityKnowledgeRecords, StoreErrorsHaveFixedDescriptions) {
    using Kind = VoiceQualityKnowledgeStoreError::Kind;
    // The text is compared byte for byte, so a change in wording must be made here as well.
    EXPECT_STREQ(VoiceQualityKnowledgeStoreError(Kind::invalidLearningEvidence).what(), "这次修改不满足学习证据要求，已忽略。");
    EXPECT_EQ(VoiceQualityKnowledgeStoreError(Kind::backupVerificationFailed),
              VoiceQualityKnowledgeStoreError(Kind::backupVerificationFailed));
}

} // namespace
} // namespace kestrova
