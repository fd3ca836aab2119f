/*
 * Checks which rewrite style a workflow gets from saved choices, built-in defaults and the default
 * passed by the caller, in that order of precedence. The store keeps its choices as one dictionary
 * of style names under a single key, and the tests look at that raw value through the defaults
 * object they share with it. Stored data that cannot be read as such a dictionary counts as no
 * choice at all.
 */
#include "KestrovaCore/Rewriting/VoiceWorkflowRewriteStyleStore.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

constexpr const char* stylesKey = "workflowRewriteStyles";

// GoogleTest builds a new fixture for each test, so no saved style carries over between them. The
// defaults must be declared before the store, whose initializer uses them.
class VoiceWorkflowRewriteStyleStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    VoiceWorkflowRewriteStyleStore store{defaults, stylesKey};
};

TEST_F(VoiceWorkflowRewriteStyleStoreTest, BuiltInDefaultsPerWorkflowAndTheGivenDefaultOtherwise) {
    struct Case {
        const char* workflow;
        VoiceRewriteStyle defaultStyle;
        VoiceRewriteStyle expected;
    };
    // Four workflows have a style of their own and ignore the passed default, which is why their
    // rows pass a different one. Other identifiers take the passed default, and "Social" shows
    // that letter case matters.
    const Case cases[] = {
        {"social", VoiceRewriteStyle::calm, VoiceRewriteStyle::socialExpert},
        {"work-chat", VoiceRewriteStyle::calm, VoiceRewriteStyle::standard},
        {"email-reply", VoiceRewriteStyle::amplifiedSpokesperson, VoiceRewriteStyle::standard},
        {"agent-collaboration", VoiceRewriteStyle::socialExpert, VoiceRewriteStyle::standard},
        {"general", VoiceRewriteStyle::calm, VoiceRewriteStyle::calm},
        {"general", VoiceRewriteStyle::amplifiedSpokesperson, VoiceRewriteStyle::amplifiedSpokesperson},
        {"unknown-workflow", VoiceRewriteStyle::calm, VoiceRewriteStyle::calm},
        {"Social", VoiceRewriteStyle::calm, VoiceRewriteStyle::calm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workflow);
        EXPECT_EQ(store.style(c.workflow, c.defaultStyle), c.expected);
    }
}

TEST_F(VoiceWorkflowRewriteStyleStoreTest, SavedStylesWinAndResetBringsBackTheDefaults) {
    store.save(VoiceRewriteStyle::calm, "social");
    store.save(VoiceRewriteStyle::amplifiedSpokesperson, "general");
    store.save(VoiceRewriteStyle::socialExpert, "not-a-workflow");
    // Styles are stored under their raw names, and identifiers are accepted without checking them
    // against known workflows.
    EXPECT_EQ(defaults->object(stylesKey), (nlohmann::json{{"social", "calm"},
                                                           {"general", "amplifiedSpokesperson"},
                                                           {"not-a-workflow", "socialExpert"}}));
    EXPECT_EQ(store.style("social", VoiceRewriteStyle::standard), VoiceRewriteStyle::calm);
    EXPECT_EQ(store.style("general", VoiceRewriteStyle::standard), VoiceRewriteStyle::amplifiedSpokesperson);
    EXPECT_EQ(store.style("not-a-workflow", VoiceRewriteStyle::standard), VoiceRewriteStyle::socialExpert);
    // Identifiers are kept exactly as given.
    EXPECT_EQ(store.style(" social", VoiceRewriteStyle::standard), VoiceRewriteStyle::standard);

    // Neither the passed default (calm) nor the built-in one (socialExpert) equals standard, so
    // only the second save can explain the result.
    store.save(VoiceRewriteStyle::standard, "social");
    EXPECT_EQ(store.style("social", VoiceRewriteStyle::calm), VoiceRewriteStyle::standard);

    store.reset();
    // Reset removes the key itself instead of leaving an empty dictionary behind.
    EXPECT_FALSE(defaults->hasObject(stylesKey));
    EXPECT_EQ(store.style("social", VoiceRewriteStyle::calm), VoiceRewriteStyle::socialExpert);
    EXPECT_EQ(store.style("general", VoiceRewriteStyle::calm), VoiceRewriteStyle::calm);
}

TEST_F(VoiceWorkflowRewriteStyleStoreTest, StoredValuesThatAreNoStyleCountAsMissing) {
    struct Case {
        const char* name;
        nlohmann::json stored;
    };
    // One bad value spoils the whole dictionary: in the row with a number, "social" holds a valid
    // "calm" and still reads as unset.
    const Case cases[] = {
        {"different letter case", nlohmann::json{{"social", "Calm"}}},
        {"an older style name", nlohmann::json{{"social", "formal"}}},
        {"padded", nlohmann::json{{"social", " calm"}}},
        {"a number among texts", nlohmann::json{{"social", "calm"}, {"work-chat", 2}}},
        {"not a dictionary", "calm"},
        {"data", nlohmann::json::binary({'{', '}'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->set(stylesKey, c.stored);
        // Both fallbacks are checked: "social" returns to its built-in style, "general" to the
        // passed one.
        EXPECT_EQ(store.style("social", VoiceRewriteStyle::standard), VoiceRewriteStyle::socialExpert);
        EXPECT_EQ(store.style("general", VoiceRewriteStyle::amplifiedSpokesperson),
                  VoiceRewriteStyle::amplifiedSpokesperson);
    }
    // The next save replaces an unreadable value with a dictionary of its own.
    store.save(VoiceRewriteStyle::calm, "work-chat");
    // The binary value of the last row was still stored when this save ran, and nothing of it
    // remains.
    EXPECT_EQ(defaults->object(stylesKey), (nlohmann::json{{"work-chat", "calm"}}));
}

} // namespace
} // namespace kestrova
