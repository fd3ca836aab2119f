/*
 * Checks how the store chooses a workflow for an application and what it leaves in user defaults.
 * Tests save through the store or write straight into the defaults, then read back through
 * resolve, the two lookups and the raw stored value. Resolution tries the manual override first,
 * then the learned assignment, then the keyword rules, and an unusable entry falls through to the
 * next step. Overrides are kept as a JSON dictionary of text, learned assignments as binary data
 * holding JSON text. Both are keyed by the trimmed, lower-cased bundle identifier.
 */
#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {
namespace {

constexpr const char* overridesKey = "appWorkflowManualOverrides";
constexpr const char* learnedKey = "appWorkflowLearnedAssignments";

// Wraps the bytes of the text as a JSON binary value, the form in which the learned dictionary is
// read. The same text as a JSON string is a different type and reads as no assignment, which one
// of the decoding cases below relies on.
nlohmann::json data(const std::string& text) {
    return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// GoogleTest builds a new fixture for each test, so entries saved in one test are not seen by the
// next. The store, the defaults and the clock are shared within a test, which lets it change the
// stored values or the time behind the store's back.
class VoiceAppWorkflowAssignmentStoreTest : public ::testing::Test {
protected:
    // Leaves the last two rule inputs absent, so the keyword rules see just the application name
    // and the bundle identifier. With the default name the rules find no keyword, so a result
    // other than the general workflow comes from a stored entry unless the bundle itself matches.
    VoiceAppWorkflowResolution resolveBundle(const std::optional<std::string>& bundle,
                                             const std::optional<std::string>& appName = "TextEdit") const {
        return store.resolve(appName, bundle, std::nullopt, std::nullopt);
    }

    // Returns the raw stored bytes as text, so tests can compare the exact encoding and not merely
    // the decoded fields. The marker for a missing entry cannot be mistaken for JSON.
    std::string learnedText() const {
        const auto stored = defaults->dataForKey(learnedKey);
        return stored ? std::string(stored->begin(), stored->end()) : "<none>";
    }

    // Members are initialised in declaration order, so the defaults and the clock must stay above
    // the store that is built from them.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    // Tests move this clock after the store exists and expect later saves to carry the new time.
    ManualClock clock;
    VoiceAppWorkflowAssignmentStore store{defaults, overridesKey, learnedKey, clock};
};

TEST_F(VoiceAppWorkflowAssignmentStoreTest, OverrideIsFoundWhateverTheCaseAndBlanksOfTheBundleIdentifier) {
    store.saveManualOverride("email-reply", "  Com.Apple.TextEdit\n", "TextEdit");
    // The key is stored without the surrounding blanks and in lower case. Lookups normalise their
    // argument the same way, so the three spellings below meet at this one key.
    EXPECT_EQ(defaults->object(overridesKey), (nlohmann::json{{"com.apple.textedit", "email-reply"}}));
    for (const char* bundle : {"com.apple.textedit", "COM.APPLE.TEXTEDIT", "\tcom.apple.TextEdit  "}) {
        SCOPED_TRACE(bundle);
        EXPECT_EQ(store.manualOverrideIdentifier(std::string(bundle)), "email-reply");
        const auto resolution = resolveBundle(bundle);
        EXPECT_EQ(resolution.workflow.identifier, "email-reply");
        EXPECT_EQ(resolution.source, VoiceAppWorkflowResolutionSource::manual);
        // A manual choice reports full confidence, whereas a result from the rules carries no
        // confidence.
        EXPECT_EQ(resolution.confidence, 1.0);
    }
    // A second save for the same application replaces the first.
    store.saveManualOverride("social", "com.apple.textedit");
    EXPECT_EQ(defaults->object(overridesKey), (nlohmann::json{{"com.apple.textedit", "social"}}));
}

TEST_F(VoiceAppWorkflowAssignmentStoreTest, AbsentOrBlankBundleIdentifierAlwaysResolvesByTheRules) {
    store.saveManualOverride("email-reply", "com.tinyspeck.slackmacgap");
    store.saveLearnedAssignment("com.tinyspeck.slackmacgap", "Slack", "social", 0.9, std::nullopt);
    // Both dictionaries exist by now, so a blank identifier that created or removed a defaults
    // entry would change this list. The last check of the test covers the override's value, which
    // the list of keys does not show.
    const auto before = defaults->keys();
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \n\t ")}) {
        SCOPED_TRACE(blank.value_or("<absent>"));
        const auto resolution = resolveBundle(blank, "Slack");
        // The workflow comes from the application name: "Slack" matches a work chat keyword even
        // without a bundle. Neither the saved override nor the learned "social" may leak into this
        // answer.
        EXPECT_EQ(resolution, (VoiceAppWorkflowResolution{*VoiceAppWorkflowPolicy::workflow(std::string_view("work-chat")),
                                                           VoiceAppWorkflowResolutionSource::rule, std::nullopt}));
        EXPECT_FALSE(store.manualOverrideIdentifier(blank));
        EXPECT_FALSE(store.learnedAssignment(blank));
        // Saving and clearing are given a plain string here, so the absent case has nothing to
        // pass and must not be dereferenced.
        if (blank) {
            store.saveManualOverride("social", *blank);
            store.clearManualOverride(*blank);
            store.saveLearnedAssignment(*blank, "Slack", "social", 0.9, std::nullopt);
        }
    }
    EXPECT_EQ(defaults->keys(), before);
    EXPECT_EQ(store.manualOverrideIdentifier("com.tinyspeck.slackmacgap"), "email-reply");
}

TEST_F(VoiceAppWorkflowAssignmentStoreTest, OverrideWinsOverLearnedUntilCleared) {
    store.saveLearnedAssignment("com.example.notes", "Notes", "agent-collaboration", 0.8, "code blocks");
    // With no override present the learned entry decides, and its own 0.8 is reported as the
    // confidence.
    EXPECT_EQ(resolveBundle("com.example.notes"),
              (VoiceAppWorkflowResolution{*VoiceAppWorkflowPolicy::workflow(std::string_view("agent-collaboration")),
                                          VoiceAppWorkflowResolutionSource::learned, 0.8}));

    store.saveManualOverride("work-chat", "com.example.notes");
    EXPECT_EQ(resolveBundle("com.example.notes"),
              (VoiceAppWorkflowResolution{*VoiceAppWorkflowPolicy::workflow(std::string_view("work-chat")),
                                          VoiceAppWorkflowResolutionSource::manual, 1.0}));

    // Clearing normalises the identifier as saving does; otherwise this spelling would miss the
    // stored "com.example.notes".
    store.clearManualOverride(" COM.EXAMPLE.NOTES ");
    // Removing the last override leaves an empty dictionary under the key instead of removing the
    // key.
    EXPECT_EQ(defaults->object(overridesKey), nlohmann::json::object());
    EXPECT_FALSE(store.manualOverrideIdentifier("com.example.notes"));
    // The learned entry was untouched while the override hid it, so it takes effect again with its
    // original confidence.
    const auto resolution = resolveBundle("com.example.notes");
    EXPECT_EQ(resolution.source, VoiceAppWorkflowResolutionSource::learned);
    EXPECT_EQ(resolution.workflow.identifier, "agent-collaboration");
    EXPECT_EQ(resolution.confidence, 0.8);

    // Clearing what is not there still writes the dictionary back, and learned assignments are never removed.
    defaults->remove(overridesKey);
    store.clearManualOverride("com.example.other");
    EXPECT_EQ(defaults->object(overridesKey), nlohmann::json::object());
    EXPECT_TRUE(store.learnedAssignment("com.example.notes"));
}

TEST_F(VoiceAppWorkflowAssignmentStoreTest, UnknownWorkflowIdentifiersAreIgnoredOnWritingAndSkippedOnReading) {
    // Workflow identifiers must match exactly, unlike bundle identifiers: neither case nor blanks
    // are forgiven. "Work-Chat" and " social" would be known workflows if they were normalised.
    for (const char* unknown : {"chat", "Work-Chat", " social", ""}) {
        SCOPED_TRACE(unknown);
        store.saveManualOverride(unknown, "com.example.app");
        store.saveLearnedAssignment("com.example.app", "App", unknown, 0.9, std::nullopt);
        // A rejected save must not even create an empty dictionary, so no key may appear.
        EXPECT_TRUE(defaults->keys().empty());
    }

    // Stored by something else: the unknown override is reported as stored but falls through when resolving.
    defaults->set(overridesKey, nlohmann::json{{"com.tinyspeck.slackmacgap", "retired-workflow"}});
    // The lookup returns the stored text without checking it against the known workflows; that
    // check happens in resolve.
    EXPECT_EQ(store.manualOverrideIdentifier("com.tinyspeck.slackmacgap"), "retired-workflow");
    EXPECT_EQ(resolveBundle("com.tinyspeck.slackmacgap", "Slack").source, VoiceAppWorkflowResolutionSource::rule);
    EXPECT_EQ(resolveBundle("com.tinyspeck.slackmacgap", "Slack").workflow.identifier, "work-chat");

    // The unknown override is still stored at this point. The learned entry being used shows that
    // a skipped override leads on to the learned step and not straight to the rules.
    store.saveLearnedAssignment("com.tinyspeck.slackmacgap", "Slack", "social", 0.75, std::nullopt);
    const auto learned = resolveBundle("com.tinyspeck.slackmacgap", "Slack");
    EXPECT_EQ(learned.source, VoiceAppWorkflowResolutionSource::learned);
    EXPECT_EQ(learned.workflow.identifier, "social");
    EXPECT_EQ(learned.confidence, 0.75);

    // A learned entry naming an unknown workflow falls through to the rules as well.
    defaults->set(learnedKey, data(R"({"com.tinyspeck.slackmacgap":{"bundleIdentifier":"com.tinyspeck.slackmacgap",)"
                                   R"("confidence":0.9,"updatedAt":0,"workflowIdentifier":"retired-workflow"}})"));
    // As with overrides, the lookup hands back the entry with its unknown identifier, and resolve
    // is what passes over it.
    EXPECT_EQ(store.learnedAssignment("com.tinyspeck.slackmacgap")->workflowIdentifier, "retired-workflow");
    EXPECT_EQ(resolveBundle("com.tinyspeck.slackmacgap", "Slack").source, VoiceAppWorkflowResolutionSource::rule);
}

// Confidence is limited to the range 0 to 1 on saving, and the limited value is what both the
// lookup and resolve report.
TEST_F(VoiceAppWorkflowAssignmentStoreTest, LearnedConfidenceIsClampedAndReportedAsStored) {
    struct Case {
        const char* name;
        double given;
        double stored;
    };
    // 1.7 is stored as 1.0 and -0.2 as 0.0, while values inside the range stay as given. The store
    // applies no minimum of its own: 0.3 and even 0.0 are kept and still resolve as learned.
    // Infinity is an ordinary upper overflow and becomes 1.0.
    const Case cases[] = {
        {"above one", 1.7, 1.0},
        {"negative", -0.2, 0.0},
        {"zero", 0.0, 0.0},
        {"below the learner's threshold", 0.3, 0.3},
        {"one", 1.0, 1.0},
        {"infinity", std::numeric_limits<double>::infinity(), 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one bundle, so each save replaces the entry of the row before and the
        // reads below belong to the current row.
        store.saveLearnedAssignment("com.example.app", std::nullopt, "social", c.given, std::nullopt);
        const auto assignment = store.learnedAssignment("com.example.app");
        // Stops the test here if nothing was saved, since the next line dereferences the optional.
        ASSERT_TRUE(assignment);
        EXPECT_EQ(assignment->confidence, c.stored);
        EXPECT_EQ(resolveBundle("com.example.app").confidence, c.stored);
    }

    // A confidence that is not a number has no JSON form: nothing is written and the previous entry stays.
    const std::string before = learnedText();
    // The console is shared by the whole process. It is swapped for just the one save and put back
    // before the checks, so later output goes where it did before.
    auto capture = std::make_shared<CapturingConsole>();
    const auto previousConsole = console();
    setConsole(capture);
    // Uses a workflow other than the stored "social", so even a partial overwrite would change the
    // text compared below.
    store.saveLearnedAssignment("com.example.app", std::nullopt, "work-chat", std::nan(""), std::nullopt);
    setConsole(previousConsole);
    EXPECT_EQ(learnedText(), before);
    // The failed save is not silent: it reports exactly one error line and does not throw.
    EXPECT_EQ(capture->errorLines().size(), 1u);
}

TEST_F(VoiceAppWorkflowAssignmentStoreTest, LearnedAssignmentsAreCompactJSONDataDatedBySecondsSince2001) {
    clock.setNow(dates::fromSecondsSinceReferenceDate(800000000));
    store.saveLearnedAssignment(" Com.Example.Mail ", "Mail", "email-reply", 0.9, "mail composer");
    // The text is compared byte for byte: no spaces, keys in alphabetical order, and the date as a
    // floating-point number, hence the ".0". The identifier inside the entry is the normalised one
    // too, not the spelling that was passed in.
    EXPECT_EQ(learnedText(), R"({"com.example.mail":{"appName":"Mail","bundleIdentifier":"com.example.mail",)"
                             R"("confidence":0.9,"reason":"mail composer","updatedAt":800000000.0,)"
                             R"("workflowIdentifier":"email-reply"}})");
    EXPECT_EQ(store.learnedAssignment("COM.EXAMPLE.MAIL"),
              (VoiceLearnedAppWorkflowAssignment{"com.example.mail", "Mail", "email-reply", 0.9, "mail composer",
                                                 dates::fromSecondsSinceReferenceDate(800000000)}));

    // Saving again for the same application keeps only the newer one; absent name and reason are left out.
    clock.advance(90.5);
    store.saveLearnedAssignment("com.example.mail", std::nullopt, "work-chat", 0.8, std::nullopt);
    EXPECT_EQ(learnedText(), R"({"com.example.mail":{"bundleIdentifier":"com.example.mail","confidence":0.8,)"
                             R"("updatedAt":800000090.5,"workflowIdentifier":"work-chat"}})");
    // The half second must survive the round trip: 800000000 plus 90.5 is 800000090.5, which a
    // double holds exactly, so plain equality works.
    const auto second = store.learnedAssignment("com.example.mail");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->updatedAt, dates::fromSecondsSinceReferenceDate(800000090.5));
    EXPECT_FALSE(second->appName);
    EXPECT_FALSE(second->reason);

    // Other applications keep their entries.
    store.saveLearnedAssignment("com.example.chat", "Chat", "work-chat", 0.95, std::nullopt);
    // A save rewrites the whole dictionary, so the existing entries have to be decoded and encoded
    // again without loss.
    EXPECT_EQ(store.learnedAssignment("com.example.mail"), second);
    EXPECT_EQ(store.learnedAssignment("com.example.chat")->confidence, 0.95);
}

// The dictionary is decoded as a whole: one malformed entry makes the valid ones unreadable as
// well.
TEST_F(VoiceAppWorkflowAssignmentStoreTest, LearnedEntriesWrittenElsewhereDecodeOrTheWholeDictionaryReadsEmpty) {
    const std::string valid = R"("com.a":{"bundleIdentifier":"com.a","confidence":1,"updatedAt":10,"workflowIdentifier":"social"})";
    struct Case {
        const char* name;
        nlohmann::json stored;
        bool readable;
    };
    // The row without updatedAt has a valid "com.a" next to a broken "com.b", and "com.a" is still
    // not found. Numbers may be integers, but text or a Bool does not count as a number. A null
    // name or reason equals an absent one, and unknown keys are ignored.
    const Case cases[] = {
        {"integers for the numbers, no name or reason", data("{" + valid + "}"), true},
        {"null name and reason, unknown keys", data(R"({"com.a":{"bundleIdentifier":"com.a","confidence":1,"updatedAt":10,)"
                                                    R"("workflowIdentifier":"social","appName":null,"reason":null,"extra":[1]}})"),
         true},
        {"one entry without updatedAt", data("{" + valid + R"(,"com.b":{"bundleIdentifier":"com.b","confidence":1,"workflowIdentifier":"social"}})"), false},
        {"a confidence given as text", data(R"({"com.a":{"bundleIdentifier":"com.a","confidence":"1","updatedAt":10,"workflowIdentifier":"social"}})"), false},
        {"a Bool confidence", data(R"({"com.a":{"bundleIdentifier":"com.a","confidence":true,"updatedAt":10,"workflowIdentifier":"social"}})"), false},
        {"a name that is not text", data(R"({"com.a":{"appName":7,"bundleIdentifier":"com.a","confidence":1,"updatedAt":10,"workflowIdentifier":"social"}})"), false},
        {"an entry that is not an object", data(R"({"com.a":"social"})"), false},
        {"a JSON array", data("[" + std::string(R"({"bundleIdentifier":"com.a"})") + "]"), false},
        {"bytes that are not JSON", data("{\"com.a\":"), false},
        {"text instead of data", "{" + valid + "}", false},
        {"a dictionary instead of data", nlohmann::json{{"com.a", "social"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written past the store, and the very next read must see it, so the store cannot hold on
        // to a decoded copy.
        defaults->set(learnedKey, c.stored);
        const auto assignment = store.learnedAssignment("com.a");
        EXPECT_EQ(assignment.has_value(), c.readable);
        // The bundle "com.a" matches no keyword, so an unreadable dictionary shows up as a result
        // from the rules.
        EXPECT_EQ(resolveBundle("com.a").source,
                  c.readable ? VoiceAppWorkflowResolutionSource::learned : VoiceAppWorkflowResolutionSource::rule);
        if (c.readable) {
            EXPECT_EQ(*assignment, (VoiceLearnedAppWorkflowAssignment{"com.a", std::nullopt, "social", 1.0, std::nullopt,
                                                                      dates::fromSecondsSinceReferenceDate(10)}));
        }
        // Left in place until the next save replaces it.
        EXPECT_EQ(defaults->object(learnedKey), c.stored);
    }
    // The last row left a value that cannot be read. The save starts from an empty dictionary in
    // that case, so "com.a" does not come back and "com.b" is stored normally.
    store.saveLearnedAssignment("com.b", std::nullopt, "general", 0.5, std::nullopt);
    EXPECT_FALSE(store.learnedAssignment("com.a"));
    EXPECT_EQ(store.learnedAssignment("com.b")->workflowIdentifier, "general");
}

TEST_F(VoiceAppWorkflowAssignmentStoreTest, UnreadableOverridesReadAsEmptyUntilTheNextSaveReplacesThem) {
    struct Case {
        const char* name;
        nlohmann::json stored;
    };
    // The first row holds a usable "com.a" beside a number, and the number alone makes the whole
    // dictionary read as empty. The data row shows that the encoding used for learned assignments
    // is not accepted for overrides.
    const Case cases[] = {
        {"one value that is not text", nlohmann::json{{"com.a", "social"}, {"com.b", 3}}},
        {"a nested dictionary", nlohmann::json{{"com.a", {{"workflow", "social"}}}}},
        {"text", "com.a=social"},
        {"an array", nlohmann::json::array({"com.a", "social"})},
        {"data", data(R"({"com.a":"social"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->set(overridesKey, c.stored);
        EXPECT_FALSE(store.manualOverrideIdentifier("com.a"));
        EXPECT_EQ(resolveBundle("com.a").source, VoiceAppWorkflowResolutionSource::rule);
        // Reading must not repair or delete what it cannot decode.
        EXPECT_EQ(defaults->object(overridesKey), c.stored);
    }
    // The unreadable value left by the last row is replaced outright, so the new override is the
    // sole entry.
    store.saveManualOverride("work-chat", "com.c");
    EXPECT_EQ(defaults->object(overridesKey), (nlohmann::json{{"com.c", "work-chat"}}));
}

} // namespace
} // namespace kestrova
