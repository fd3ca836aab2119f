// The workflow stores over the file-backed user defaults: what survives a relaunch, what a hand-edited or damaged
// file reads as, and what a failed write, a crash mid-write or a second writing process leave behind.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"
#include "KestrovaCore/Rewriting/VoiceWorkflowRewriteStyleStore.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Base64.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

constexpr const char* overridesKey = "appWorkflowManualOverrides";
constexpr const char* learnedKey = "appWorkflowLearnedAssignments";
constexpr const char* stylesKey = "workflowRewriteStyles";

// Both stores share one defaults object, as they would in a running app. Building a second set
// over a new file-backed object stands for a relaunch, because nothing held in memory is passed
// on.
struct Stores {
    explicit Stores(std::shared_ptr<UserDefaults> defaults)
        : assignments(defaults, overridesKey, learnedKey), styles(defaults, stylesKey) {}
    VoiceAppWorkflowAssignmentStore assignments;
    VoiceWorkflowRewriteStyleStore styles;
};

// Replaces the process-wide console for one test and gives back what was written to standard error.
class CapturedConsole {
public:
    // The capturing console already exists when the body runs, since members are initialized
    // first, in declaration order.
    CapturedConsole() : previous_(console()) { setConsole(capture_); }
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
    ~CapturedConsole() { setConsole(previous_); }
    std::vector<std::string> errorLines() const { return capture_->errorLines(); }

private:
    std::shared_ptr<ConsoleSink> previous_;
    std::shared_ptr<CapturingConsole> capture_ = std::make_shared<CapturingConsole>();
};

// User defaults whose writes fail with EIO after `failAfter` successful ones, without storing anything.
class FailingUserDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> object(const std::string& key) const override { return inner.object(key); }
    void set(const std::string& key, nlohmann::json value) override {
        // The check comes before the inner store is touched, so a failing write changes nothing.
        failIfExhausted();
        inner.set(key, std::move(value));
    }
    void remove(const std::string& key) override {
        failIfExhausted();
        inner.remove(key);
    }
    std::vector<std::string> keys() const override { return inner.keys(); }

    // Starts at zero, so writes fail until a test grants some.
    int writesLeft = 0;
    InMemoryUserDefaults inner;

private:
    void failIfExhausted() {
        // The old value is tested and then lowered: with 3 granted, the calls see 3, 2 and 1 and
        // succeed, and the fourth sees 0 and throws. Later calls see negative numbers and keep
        // throwing.
        if (writesLeft-- <= 0) throw std::system_error(EIO, std::generic_category(), "write user defaults");
    }
};

TEST(WorkflowStoresOnFileDefaults, EverythingSavedIsThereAfterARelaunch) {
    testing::TemporaryDirectory folder;
    // The file sits two folders deep and the test creates neither, so the first save has to.
    const auto file = folder / "config/Kestrova/UserDefaults.json";
    {
        Stores stores(std::make_shared<JSONFileUserDefaults>(file));
        stores.assignments.saveManualOverride("email-reply", "Com.Example.Mail");
        stores.assignments.saveLearnedAssignment("com.example.chat", "Chat", "work-chat", 0.91, "chat composer");
        stores.styles.save(VoiceRewriteStyle::calm, "work-chat");
    }
    Stores relaunched(std::make_shared<JSONFileUserDefaults>(file));
    // The override was saved with capital letters and is found in lower case, so bundle
    // identifiers are matched without regard to case.
    EXPECT_EQ(relaunched.assignments.manualOverrideIdentifier("com.example.mail"), "email-reply");
    const auto learned = relaunched.assignments.learnedAssignment("com.example.chat");
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->workflowIdentifier, "work-chat");
    // Exact equality is intended: the number has to survive being written as JSON text and read
    // back.
    EXPECT_EQ(learned->confidence, 0.91);
    EXPECT_EQ(learned->reason, "chat composer");
    EXPECT_EQ(relaunched.styles.style("work-chat", VoiceRewriteStyle::standard), VoiceRewriteStyle::calm);
}

TEST(WorkflowStoresOnFileDefaults, DamagedValuesInTheFileReadAsEmptyAndAreReplacedByTheNextSave) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    // The overrides and styles each mix valid text with a value of another type, and the learned
    // data is decodable JSON whose entry has nothing but a workflow identifier. The unrelated key
    // shows whether a save disturbs its neighbours.
    const nlohmann::json document = {
        {overridesKey, {{"com.example.mail", "email-reply"}, {"com.example.chat", nullptr}}},
        {learnedKey, {{"$data", base64::encode(R"({"com.example.mail":{"workflowIdentifier":"social"}})")}}},
        {stylesKey, {{"social", "calm"}, {"general", false}}},
        {"unrelated", "kept"},
    };
    filesystem::writeFileAtomically(file, document.dump());
    auto defaults = std::make_shared<JSONFileUserDefaults>(file);
    Stores stores(defaults);
    EXPECT_FALSE(stores.assignments.manualOverrideIdentifier("com.example.mail"));
    EXPECT_FALSE(stores.assignments.learnedAssignment("com.example.mail"));
    // With neither an override nor a learned assignment readable, resolution goes on to the rules.
    EXPECT_EQ(stores.assignments.resolve("Mail", "com.example.mail", std::nullopt, std::nullopt).source,
              VoiceAppWorkflowResolutionSource::rule);
    EXPECT_EQ(stores.styles.style("social", VoiceRewriteStyle::standard), VoiceRewriteStyle::socialExpert);

    stores.assignments.saveManualOverride("social", "com.example.other");
    stores.styles.save(VoiceRewriteStyle::calm, "general");
    // A new object reads the file itself, so the checks do not depend on what the first one holds
    // in memory.
    JSONFileUserDefaults reread(file);
    // The valid mail override is gone too: a dictionary that could not be read is replaced, not
    // repaired entry by entry.
    EXPECT_EQ(reread.object(overridesKey), (nlohmann::json{{"com.example.other", "social"}}));
    EXPECT_EQ(reread.object(stylesKey), (nlohmann::json{{"general", "calm"}}));
    EXPECT_EQ(reread.stringForKey("unrelated"), "kept");
}

TEST(WorkflowStoresOnFileDefaults, AFailedWriteReportsOnTheConsoleAndLeavesTheStoredValue) {
    auto defaults = std::make_shared<FailingUserDefaults>();
    // Exactly enough for the three saves below, one write for each; everything after them fails.
    defaults->writesLeft = 3;
    Stores stores(defaults);
    stores.assignments.saveManualOverride("email-reply", "com.example.mail");
    stores.assignments.saveLearnedAssignment("com.example.mail", "Mail", "email-reply", 0.9, std::nullopt);
    stores.styles.save(VoiceRewriteStyle::calm, "social");

    // Created after the successful saves, so the five lines counted later belong to the five
    // failing calls.
    CapturedConsole captured;
    EXPECT_NO_THROW(stores.assignments.saveManualOverride("social", "com.example.mail"));
    EXPECT_NO_THROW(stores.assignments.clearManualOverride("com.example.mail"));
    EXPECT_NO_THROW(stores.assignments.saveLearnedAssignment("com.example.mail", "Mail", "work-chat", 0.8, std::nullopt));
    EXPECT_NO_THROW(stores.styles.save(VoiceRewriteStyle::standard, "social"));
    EXPECT_NO_THROW(stores.styles.reset());
    EXPECT_EQ(captured.errorLines().size(), 5u);
    for (const auto& line : captured.errorLines()) EXPECT_NE(line.find("[Settings]"), std::string::npos) << line;

    // The failed calls tried to replace or remove these values; reading back the first ones shows
    // that the stores did not keep a change the defaults refused.
    EXPECT_EQ(stores.assignments.manualOverrideIdentifier("com.example.mail"), "email-reply");
    EXPECT_EQ(stores.assignments.learnedAssignment("com.example.mail")->workflowIdentifier, "email-reply");
    EXPECT_EQ(stores.styles.style("social", VoiceRewriteStyle::standard), VoiceRewriteStyle::calm);
}

TEST(WorkflowStoresOnFileDefaults, AChoiceTheFileCouldNotTakeIsKeptAndWrittenWithTheNextSave) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    auto defaults = std::make_shared<JSONFileUserDefaults>(file);
    Stores stores(defaults);
    stores.assignments.saveManualOverride("email-reply", "com.example.mail");

    // A folder where the file should be: the replacing rename fails even for a privileged user.
    std::filesystem::remove(file);
    // The inner folder keeps the directory from being empty.
    std::filesystem::create_directories(file / "occupied");
    {
        CapturedConsole captured;
        EXPECT_NO_THROW(stores.assignments.saveManualOverride("work-chat", "com.example.chat"));
        EXPECT_EQ(captured.errorLines().size(), 1u);
    }
    // The file could not be written, yet the same defaults object still returns the new choice
    // from memory.
    EXPECT_EQ(stores.assignments.manualOverrideIdentifier("com.example.chat"), "work-chat");

    std::filesystem::remove_all(file);
    // A save through the other store, under a different key, is enough to write the pending
    // override, because the file is written as a whole.
    stores.styles.save(VoiceRewriteStyle::calm, "social");
    Stores relaunched(std::make_shared<JSONFileUserDefaults>(file));
    EXPECT_EQ(relaunched.assignments.manualOverrideIdentifier("com.example.mail"), "email-reply");
    EXPECT_EQ(relaunched.assignments.manualOverrideIdentifier("com.example.chat"), "work-chat");
    EXPECT_EQ(relaunched.styles.style("social", VoiceRewriteStyle::standard), VoiceRewriteStyle::calm);
}

// Shared by the writing child and the checking parent, so both derive the same identifier from an
// index.
std::string appBundle(int index) { return "com.example.app" + std::to_string(index); }

// How many learned assignments the file holds, or -1 while it cannot be read.
int learnedCountInFile(const std::filesystem::path& file) {
    const auto text = filesystem::readFile(file);
    if (!text) return -1;
    const auto parsed = json::parse(*text);
    // Tests for the key on the raw document first, so a file without learned assignments gives -1
    // and not zero.
    if (!parsed || !parsed->contains(learnedKey)) return -1;
    // The learned dictionary is stored as encoded data inside the outer JSON; going through the
    // defaults undoes that encoding before the second parse.
    JSONFileUserDefaults defaults(file);
    const auto data = defaults.dataForKey(learnedKey);
    if (!data) return -1;
    const auto learned = json::parse(std::string(data->begin(), data->end()));
    return learned ? static_cast<int>(learned->size()) : -1;
}

TEST(WorkflowStoresOnFileDefaults, ACrashMidWriteLeavesTheLastCompleteSave) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    // The temporary stores are gone at the end of this statement, so the override is on disk
    // before the fork.
    Stores(std::make_shared<JSONFileUserDefaults>(file)).assignments.saveManualOverride("email-reply", "com.example.mail");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Stores stores(std::make_shared<JSONFileUserDefaults>(file));
        // The loop has no exit: the child ends by being killed, at whatever point of a save it has
        // reached, and never runs on into the parent's checks.
        for (int index = 0;; ++index) {
            stores.assignments.saveLearnedAssignment(appBundle(index), "App", "work-chat", 0.8, "saved in a loop");
        }
    }
    // A deadline on the steady clock keeps a stuck child from hanging the test, and changes to the
    // system time do not affect it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // An unreadable file counts as -1, so polling simply goes on until three assignments are
    // there.
    while (learnedCountInFile(file) < 3 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child has been reaped it can no longer write, so the file stays still for the
    // checks that follow.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the child was stopped by a signal and had not ended by itself earlier.
    ASSERT_TRUE(WIFSIGNALED(status));

    Stores reopened(std::make_shared<JSONFileUserDefaults>(file));
    EXPECT_EQ(reopened.assignments.manualOverrideIdentifier("com.example.mail"), "email-reply");
    const int saved = learnedCountInFile(file);
    ASSERT_GE(saved, 3);
    // Every save held all earlier ones, so the surviving file holds an unbroken run from the first.
    for (int index = 0; index < saved; ++index) {
        const auto assignment = reopened.assignments.learnedAssignment(appBundle(index));
        ASSERT_TRUE(assignment) << appBundle(index);
        EXPECT_EQ(assignment->reason, "saved in a loop");
    }
    // Indexes start at zero, so with 5 saved entries app0 to app4 exist and app5 must not.
    EXPECT_FALSE(reopened.assignments.learnedAssignment(appBundle(saved)));
}

TEST(WorkflowStoresOnFileDefaults, TwoProcessesSavingTheSameFileLeaveOneWritersWholeDictionary) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "UserDefaults.json";
    // Saved before the fork, so both processes find this override in the file when they open it.
    Stores(std::make_shared<JSONFileUserDefaults>(file)).assignments.saveManualOverride("email-reply", "com.example.base");
    constexpr int saves = 20;

    // The pipe is a starting gate: the child waits for one byte, which makes the two series of
    // saves likely to overlap.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Runs in both processes after the fork, giving each its own stores. Both open the file before
    // the starting byte is read, when the base override is the one thing saved.
    Stores stores(std::make_shared<JSONFileUserDefaults>(file));
    const std::string prefix = child == 0 ? "com.child." : "com.parent.";
    if (child == 0) {
        char go = 0;
        ::close(start[1]);
        // The child has closed its own writing end, so if the parent goes away the read returns 0
        // and does not block forever. Exit code 2 then fails the status check in the parent.
        if (::read(start[0], &go, 1) != 1) ::_exit(2);
    } else {
        ::close(start[0]);
        ASSERT_EQ(::write(start[1], "g", 1), 1);
        ::close(start[1]);
    }
    for (int index = 0; index < saves; ++index) {
        // Even indexes store work-chat and odd ones social, which lets the check below notice a
        // value that ended up under the wrong key.
        stores.assignments.saveManualOverride(index % 2 ? "social" : "work-chat", prefix + std::to_string(index));
    }
    // Leaves without running destructors or exit handlers, so the child neither removes the shared
    // folder nor continues with the test run.
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Each process rewrites the whole file from its own view, so the last writer's dictionary survives whole (the
    // file defaults do not merge another process's changes); the file is never torn or mixed.
    Stores reopened(std::make_shared<JSONFileUserDefaults>(file));
    EXPECT_EQ(reopened.assignments.manualOverrideIdentifier("com.example.base"), "email-reply");
    // Collects the writers whose 20 overrides are present without a gap.
    std::set<std::string> complete;
    for (const std::string writer : {"com.child.", "com.parent."}) {
        int found = 0;
        for (int index = 0; index < saves; ++index) {
            const auto stored = reopened.assignments.manualOverrideIdentifier(writer + std::to_string(index));
            if (stored) {
                ++found;
                EXPECT_EQ(*stored, index % 2 ? "social" : "work-chat");
            }
        }
        if (found == saves) complete.insert(writer);
    }
    // Which process finishes last is up to the scheduler, so the test accepts either one as
    // complete, but not neither.
    EXPECT_FALSE(complete.empty());
}

} // namespace
} // namespace kestrova
