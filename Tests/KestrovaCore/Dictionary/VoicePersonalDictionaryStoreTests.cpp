/*
 * Checks how the personal dictionary is read, merged and written by running the store against real
 * files in a temporary folder. The fixture points the environment at that folder and fixes the
 * clock, so both the file path and the names of moved-aside files are predictable. A typical test
 * seeds the file with save or with raw bytes, calls one writer, then compares the returned
 * dictionary with what a fresh load gives. Other tests inject read faults, change permissions, or
 * run writers in threads and in forked processes, where a lost update shows up as a wrong term
 * count. The last tests load the default dictionary through the resources folder named in the
 * environment.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/DictionaryTestPrinters.h"
#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/ForkedChildren.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Store = VoicePersonalDictionaryStore;
using Term = VoicePersonalDictionaryTerm;
using Correction = VoicePersonalDictionaryCorrection;

class VoicePersonalDictionaryStoreTest : public ::testing::Test {
protected:
    // The environment has to be isolated before defaultFileURL is asked for the path, because
    // file_ is derived from it and the tests go on to write, damage and delete that file.
    void SetUp() override {
        environment_ = folder_.isolatedEnvironment();
        resources_ = folder_ / "resources";
        fs::create_directories(resources_);
        environment_["KESTROVA_RESOURCES_DIR"] = resources_.string();
        file_ = Store::defaultFileURL(environment_);
        // This instant reappears as 20261213T180102Z in the names of moved-aside files. The
        // fixture does not advance it, so two moves within one test compete for the same name.
        clock_.setNow(*dates::parseISO8601("2026-12-13T18:01:02Z"));
    }

    // Bypasses the store, so a test can plant content that save would not produce. The folder is
    // created here because no writer may have run yet, and the temporary stream closes at the end
    // of the statement, which flushes the bytes before the next read.
    void writeFile(const std::string& bytes) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << bytes;
    }
    // A file that cannot be read turns into a marker text, so a comparison fails with a visible
    // difference instead of dereferencing an empty optional.
    std::string fileBytes() const { return filesystem::readFile(file_).value_or("<missing>"); }
    void writeDefaults(const std::string& bytes) { std::ofstream(resources_ / "DefaultDictionary.json") << bytes; }

    // Declared first and therefore destroyed last, after the members whose paths point into it.
    testing::TemporaryDirectory folder_;
    Environment environment_;
    fs::path resources_;
    fs::path file_;
    ManualClock clock_;
};

TEST_F(VoicePersonalDictionaryStoreTest, FileLivesInTheApplicationSupportFolder) {
    EXPECT_EQ(file_, folder_.path() / "home/.local/share/Kestrova/PersonalDictionary.json");
}

// Two kinds of bad input are kept apart. A value of the wrong type empties the whole result, as
// with the weight "8" given as a string, while a well-typed phrase that is not a valid term costs
// just that entry: of "the", "Slack" and "12:30", Slack survives. An absent or null weight becomes
// 8, and 20 is lowered to the maximum of 11.
TEST_F(VoicePersonalDictionaryStoreTest, ReadsTheAcceptedFormsLeniently) {
    // The expected confidences also stand for the corrections themselves: an empty vector means
    // that no correction may come out of the load.
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::pair<std::string, std::int64_t>> terms;
        std::vector<double> confidences;
    };
    const Case cases[] = {
        {"bare array of phrases", R"([" Kubernetes ", "GitHub"])", {{"Kubernetes", 8}, {"GitHub", 8}}, {}},
        {"bare string and object among terms", R"({"terms": ["Lark", {"phrase": "Slack", "weight": 20}]})",
         {{"Lark", 8}, {"Slack", 11}}, {}},
        {"nulls count as absent", R"({"terms": [{"phrase": "Slack", "weight": null, "note": null}], "corrections": null})",
         {{"Slack", 8}}, {}},
        {"corrections without terms", R"({"corrections": []})", {}, {}},
        {"aliases must be an array", R"({"terms": [{"phrase": "Slack", "aliases": "slak"}]})", {}, {}},
        {"aliases are read and dropped", R"({"terms": [{"phrase": "Slack", "aliases": ["slak"]}]})", {{"Slack", 8}},
         {}},
        {"wrong weight type", R"({"terms": [{"phrase": "Slack", "weight": "8"}]})", {}, {}},
        {"fractional weight", R"({"terms": [{"phrase": "Slack", "weight": 8.5}]})", {}, {}},
        {"number among bare phrases", R"(["Slack", 3])", {}, {}},
        {"unknown keys ignored", R"({"version": 3, "terms": [{"phrase": "Slack", "colour": "red"}]})",
         {{"Slack", 8}}, {}},
        {"invalid entries dropped", R"({"terms": ["the", "Slack", "12:30"]})", {{"Slack", 8}}, {}},
        {"correction confidence defaults and clamps",
         R"({"terms": ["GitHub"], "corrections": [{"observedText": "get hub", "targetTerm": "GitHub"},
             {"observedText": "git hub", "targetTerm": "GitHub", "confidence": 2}]})",
         {{"GitHub", 8}}, {0.5, 1.0}},
        {"correction without its target term", R"({"terms": [], "corrections": [{"observedText": "get hub",
             "targetTerm": "GitHub"}]})", {}, {}},
        {"not JSON", "{terms", {}, {}},
        {"empty file", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        const auto dictionary = Store::load(file_);
        std::vector<std::pair<std::string, std::int64_t>> terms;
        for (const auto& term : dictionary.terms()) {
            terms.emplace_back(term.phrase(), term.weight());
            // Aliases are checked for type but not kept, so a loaded term has none even where the
            // file lists some.
            EXPECT_TRUE(term.aliases().empty());
        }
        EXPECT_EQ(terms, c.terms);
        std::vector<double> confidences;
        for (const auto& correction : dictionary.corrections()) confidences.push_back(correction.confidence());
        EXPECT_EQ(confidences, c.confidences);
    }
}

// The phrase is blank once trimmed, so there is nothing to delete. The last check matters most:
// such a call must not create a file as a side effect.
TEST_F(VoicePersonalDictionaryStoreTest, MissingFileIsEmptyAndABlankDeleteWritesNothing) {
    EXPECT_TRUE(Store::load(file_).isEmpty());
    EXPECT_TRUE(Store::deletePhrase("  \n", file_, clock_).isEmpty());
    EXPECT_FALSE(fs::exists(file_));
}

// The term is saved with the alias "gh", which must be missing from the text and from the reloaded
// term.
TEST_F(VoicePersonalDictionaryStoreTest, WritesPrettySortedObjectWithoutAliases) {
    Store::save(VoicePersonalDictionary(
                    {Term("GitHub", 9, std::optional<std::string>("手动添加"), {"gh"}, {{"app:slack", 2}}),
                     Term("Lark", 8)},
                    {Correction("飞书", "Lark", std::nullopt, 0.75)}),
                file_, clock_);
    // The comparison is byte for byte. It fixes two-space indentation, sorted keys, unescaped
    // non-ASCII text and no newline at the end. An absent note is left out, whereas empty context
    // weights are still written as an empty object.
    EXPECT_EQ(fileBytes(), R"({
  "corrections": [
    {
      "confidence": 0.75,
      "contextWeights": {},
      "observedText": "飞书",
      "targetTerm": "Lark"
    }
  ],
  "terms": [
    {
      "contextWeights": {
        "app:slack": 2
      },
      "note": "手动添加",
      "phrase": "GitHub",
      "weight": 9
    },
    {
      "contextWeights": {},
      "phrase": "Lark",
      "weight": 8
    }
  ]
})");
    const auto loaded = Store::load(file_);
    ASSERT_EQ(loaded.terms().size(), 2u);
    EXPECT_EQ(loaded.terms()[0], Term("GitHub", 9, std::optional<std::string>("手动添加"), {}, {{"app:slack", 2}}));
    EXPECT_EQ(loaded.corrections(), std::vector<Correction>{Correction("飞书", "Lark", std::nullopt, 0.75)});
}

// The old form is accepted on reading but not written back: one upsert converts the file, trims
// the stored phrase and puts the new term ahead of the existing two.
TEST_F(VoicePersonalDictionaryStoreTest, UpsertRewritesABareArrayFileAsAnObject) {
    writeFile(R"([" Kubernetes ", "GitHub"])");
    const auto written = Store::upsert(Term("Lark", 8), file_, clock_);
    ASSERT_EQ(written.terms().size(), 3u);
    EXPECT_EQ(written.terms()[0].phrase(), "Lark");
    const auto json = json::parse(fileBytes());
    ASSERT_TRUE(json && json->is_object());
    // Offset 4 is the opening brace, a line break and two spaces of indentation, which makes
    // "corrections" the first key of the object.
    EXPECT_EQ(fileBytes().find("\"corrections\""), 4u);
    EXPECT_LT(fileBytes().find("\"corrections\""), fileBytes().find("\"terms\""));
    EXPECT_EQ((*json)["terms"][1]["phrase"], "Kubernetes");
    EXPECT_EQ(Store::load(file_), written);
}

// Matching ignores case, so one upsert can change several stored terms. They keep their positions
// and are not collapsed into one, which is why the count stays at three.
TEST_F(VoicePersonalDictionaryStoreTest, UpsertMergesEveryMatchingTermInPlace) {
    Store::save(VoicePersonalDictionary({Term("Slack", 8), Term("GitHub", 9, std::optional<std::string>("手动添加"),
                                                                {}, {{"app:slack", 999}}),
                                         Term("GITHUB", 4, std::optional<std::string>("old"))},
                                        {}),
                file_, clock_);
    // Both spellings take the new phrase, and the higher weight wins separately: 9 against 8 stays
    // 9, 4 against 8 becomes 8. Context weights are added and capped, so 999 + 5 gives 1000, while
    // the second term had none and simply receives 5 and 1. The new term has no note, so the
    // stored notes remain.
    const auto written =
        Store::upsert(Term("github", 8, std::nullopt, {}, {{"app:slack", 5}, {"app:mail", 1}}), file_, clock_);
    ASSERT_EQ(written.terms().size(), 3u);
    EXPECT_EQ(written.terms()[0].phrase(), "Slack");
    EXPECT_EQ(written.terms()[1],
              Term("github", 9, std::optional<std::string>("手动添加"), {}, {{"app:slack", 1000}, {"app:mail", 1}}));
    EXPECT_EQ(written.terms()[2], Term("github", 8, std::optional<std::string>("old"), {}, {{"app:slack", 5},
                                                                                            {"app:mail", 1}}));
    // A new non-empty note wins; an empty one does not.
    Store::upsert(Term("Slack", 2, std::optional<std::string>("")), file_, clock_);
    // An empty note must not turn an absent one into an empty string, since the two are different
    // values.
    EXPECT_FALSE(Store::load(file_).terms()[0].note().has_value());
    Store::upsert(Term("Slack", 2, std::optional<std::string>("Manual")), file_, clock_);
    EXPECT_EQ(Store::load(file_).terms()[0].note(), "Manual");
    // Weight 2 was offered twice, yet the stored 8 is higher and stays.
    EXPECT_EQ(Store::load(file_).terms()[0].weight(), 8);
}

// At the cap, adding a term means losing one. The new term goes in front, so the loss falls on the
// last stored entry: Stored2999 is pushed out and Stored2998 becomes the end of the list.
TEST_F(VoicePersonalDictionaryStoreTest, UpsertIntoAFullDictionaryPutsTheNewTermFirst) {
    std::vector<Term> terms;
    for (int index = 0; index < 3000; ++index) terms.emplace_back("Stored" + std::to_string(index), 8);
    Store::save(VoicePersonalDictionary(std::move(terms), {}), file_, clock_);
    const auto written = Store::upsert(Term("Newest", 8), file_, clock_);
    ASSERT_EQ(written.terms().size(), 3000u);
    EXPECT_EQ(written.terms().front().phrase(), "Newest");
    EXPECT_EQ(written.terms().back().phrase(), "Stored2998");
    EXPECT_EQ(Store::load(file_), written);
}

// A correction is matched on its observed text and target without regard to case. Unlike a term
// upsert, which adopts the new spelling, this merge keeps the stored one.
TEST_F(VoicePersonalDictionaryStoreTest, UpsertCorrectionKeepsStoredSpellingAndHigherConfidence) {
    Store::save(VoicePersonalDictionary({Term("GitHub", 8)},
                                        {Correction("Get Hub", "GitHub", std::optional<std::string>("first"), 0.9,
                                                    {{"app:slack", 700}})}),
                file_, clock_);
    // The stored confidence of 0.9 beats 0.4 and the stored note survives a correction without
    // one. The context weights add up to 700 + 700 = 1400 and are capped at 1000.
    const auto written = Store::upsertCorrection(
        Correction("get hub", "github", std::nullopt, 0.4, {{"app:slack", 700}, {"app:mail", 2}}), file_, clock_);
    ASSERT_EQ(written.corrections().size(), 1u);
    EXPECT_EQ(written.corrections()[0], Correction("Get Hub", "GitHub", std::optional<std::string>("first"), 0.9,
                                                   {{"app:slack", 1000}, {"app:mail", 2}}));

    // A different observed text is a new correction even for the same target, and it goes to the
    // front as a new term does.
    const auto added = Store::upsertCorrection(Correction("git hub", "GitHub", std::nullopt, 0.6), file_, clock_);
    ASSERT_EQ(added.corrections().size(), 2u);
    EXPECT_EQ(added.corrections()[0].observedText(), "git hub");

    // A correction whose target is not stored is dropped on writing.
    const auto dropped = Store::upsertCorrection(Correction("fei shu", "飞书"), file_, clock_);
    EXPECT_EQ(dropped.corrections().size(), 2u);
    EXPECT_EQ(Store::load(file_), dropped);
}

// The phrase is trimmed and compared without case, so both stored spellings go. Corrections
// pointing at either spelling must go with them, because a correction may not outlive its target
// term; the one for the remaining term is untouched.
TEST_F(VoicePersonalDictionaryStoreTest, DeleteRemovesTheTermAndItsCorrectionsInAnyCase) {
    Store::save(VoicePersonalDictionary({Term("GitHub", 8), Term("github", 8), Term("Lark", 8)},
                                        {Correction("get hub", "GitHub"), Correction("git hub", "GITHUB"),
                                         Correction("飞书", "Lark")}),
                file_, clock_);
    const auto written = Store::deletePhrase("  gitHUB ", file_, clock_);
    EXPECT_EQ(written, VoicePersonalDictionary({Term("Lark", 8)}, {Correction("飞书", "Lark")}));
    EXPECT_EQ(Store::load(file_), written);
}

// Content that was read but does not parse is preserved under another name before a writer puts a
// fresh file in its place. Loading alone has no such effect.
TEST_F(VoicePersonalDictionaryStoreTest, UnreadableFileIsMovedAsideBeforeItIsReplaced) {
    const std::string damaged = R"({"terms": [{"phrase": "Precious", "aliases": "not an array"}]})";
    writeFile(damaged);
    EXPECT_TRUE(Store::load(file_).isEmpty());
    EXPECT_EQ(fileBytes(), damaged) << "reading must leave the file alone";

    // Nothing could be recovered from the damaged content, so the upsert starts from an empty
    // dictionary and the result holds the new term alone.
    const auto written = Store::upsert(Term("Lark", 8), file_, clock_);
    EXPECT_EQ(written, VoicePersonalDictionary({Term("Lark", 8)}, {}));
    const fs::path aside = file_.parent_path() / "PersonalDictionary.json.unreadable-20261213T180102Z";
    EXPECT_EQ(filesystem::readFile(aside), damaged);
    EXPECT_EQ(Store::load(file_), written);

    // A second damaged file at the same instant gets its own name; a readable file is never moved.
    writeFile("not json");
    // The rule applies to save as well as to upsert, although save has no need of the old entries.
    Store::save(VoicePersonalDictionary({Term("Slack", 8)}, {}), file_, clock_);
    EXPECT_EQ(filesystem::readFile(aside), damaged);
    EXPECT_EQ(filesystem::readFile(file_.parent_path() / "PersonalDictionary.json.unreadable-20261213T180102Z-2"),
              "not json");
    Store::upsert(Term("Lark", 8), file_, clock_);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
        if (entry.path().extension() != ".lock") ++files; // the writers' advisory lock file
    }
    // Three files are the dictionary itself and the two moved-aside copies. A fourth would mean
    // that the last upsert had moved a readable file.
    EXPECT_EQ(files, 3u);
}

// A failed write has to reach the caller as an exception and leave the earlier bytes in place, so
// the file content is compared after both failures.
TEST_F(VoicePersonalDictionaryStoreTest, WriteFailuresAreThrownAndKeepThePreviousFile) {
    Store::save(VoicePersonalDictionary({Term("Slack", 8)}, {}), file_, clock_);
    const std::string before = fileBytes();
    // The existing dictionary file is used as if it were a folder. Nothing can be created beneath
    // a regular file, so this failure also occurs for privileged users.
    EXPECT_THROW(Store::save(VoicePersonalDictionary(), file_ / "PersonalDictionary.json", clock_), std::system_error);
    EXPECT_EQ(fileBytes(), before);

    // A read-only folder fails the atomic write too, except for privileged users (CI runs as root).
    fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const bool modesApply = ::access(file_.parent_path().c_str(), W_OK) != 0;
    if (modesApply) {
        EXPECT_THROW(Store::upsert(Term("Lark", 8), file_, clock_), std::system_error);
    }
    // Entries in a folder without write permission cannot be deleted, so the mode is restored
    // before the temporary directory goes away.
    fs::permissions(file_.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(fileBytes(), before);
}

// An upsert reads the file, changes the result and writes it back. If two threads interleaved
// those steps, the later write would erase the earlier term. All names are distinct, so nothing
// merges and exactly 6 × 8 = 48 terms must remain.
TEST_F(VoicePersonalDictionaryStoreTest, ConcurrentWritersLoseNoUpdates) {
    constexpr int kThreads = 6;
    constexpr int kTermsEach = 8;
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run.
        writers.emplace_back([this, thread] {
            for (int index = 0; index < kTermsEach; ++index) {
                Store::upsert(Term("Writer" + std::to_string(thread) + "x" + std::to_string(index), 8), file_, clock_);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(Store::load(file_).terms().size(), static_cast<std::size_t>(kThreads * kTermsEach));
}

// Collects the copies a writer has set aside, recognised by the middle part of their names, so
// that the time stamp and a numeric suffix do not matter. The parent folder must exist, since the
// iterator throws otherwise.
std::vector<fs::path> movedAsideFiles(const fs::path& file) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().find(".unreadable-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

// Failing to read is different from reading damaged content. The stored entries may be intact, so
// a writer that took the file for empty, or moved it aside, would lose them. Readers fall back to
// an empty dictionary, while writers throw and leave the path alone.
TEST_F(VoicePersonalDictionaryStoreTest, AFileThatCannotBeReadIsNeitherMovedNorReplaced) {
    const std::string stored = R"({"corrections": [], "terms": [{"phrase": "Kestrova", "weight": 8}]})";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        filesystem::FaultHook fault;
    };
    // Builds a hook that fails one kind of operation on the dictionary file and returns 0, meaning
    // no fault, for other operations and paths. The inner lambda copies the operation and error
    // code because it outlives the call that received them.
    const auto failing = [&](filesystem::FileOperation operation, int error) -> filesystem::FaultHook {
        return [=, this](filesystem::FileOperation asked, const fs::path& path) {
            return asked == operation && path == file_ ? error : 0;
        };
    };
    // The first two cases inject an error code and leave the file as it is. The other two change
    // the file itself: one replaces it with a FIFO, the other extends it to one byte over the read
    // limit.
    const Case cases[] = {
        {"too many open files", {}, failing(filesystem::FileOperation::open, EMFILE)},
        {"I/O error", {}, failing(filesystem::FileOperation::read, EIO)},
        // Would block the open, with every writer of the process waiting behind it.
        {"FIFO", [](const fs::path& file) { fs::remove(file); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, {}},
        {"larger than the read limit",
         [](const fs::path& file) { fs::resize_file(file, filesystem::maximumWholeFileSize + 1); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a FIFO here, and opening one for writing blocks until a
        // reader appears. Removing it first lets writeFile create a regular file.
        fs::remove(file_);
        writeFile(stored);
        if (c.prepare) c.prepare(file_);
        struct stat before {};
        // The state is taken with lstat, which does not open the file and so cannot block on the
        // FIFO.
        ASSERT_EQ(::lstat(file_.c_str(), &before), 0);
        {
            // The hook is installed just for this block, so the checks that follow run without the
            // fault.
            std::optional<filesystem::ScopedFaultHook> fault;
            if (c.fault) fault.emplace(c.fault);
            EXPECT_TRUE(Store::load(file_).isEmpty()) << "readers still get the empty dictionary";
            EXPECT_THROW(Store::upsert(Term("Lark", 8), file_, clock_), std::system_error);
            EXPECT_THROW(Store::save(VoicePersonalDictionary(), file_, clock_), std::system_error);
        }
        struct stat after {};
        ASSERT_EQ(::lstat(file_.c_str(), &after), 0);
        // Size and content could match after a rewrite, but a new file renamed over the path would
        // have another inode.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_TRUE(movedAsideFiles(file_).empty());
    }
    // Once it reads again, the entries are all there.
    fs::remove(file_);
    writeFile(stored);
    // Two terms are the stored one and the new one, which shows that the earlier failures cost
    // nothing.
    EXPECT_EQ(Store::upsert(Term("Lark", 8), file_, clock_).terms().size(), 2u);
}

// With a umask of 022, a file requested with 0666 would end up as 0644 and be readable by others.
// The store must therefore ask for the narrow modes itself: 0700 for the folder and 0600 for the
// file.
TEST_F(VoicePersonalDictionaryStoreTest, TheDictionaryIsPrivateWhateverTheUmask) {
    // The umask belongs to the whole process, so it is put back straight after the write.
    const mode_t previous = ::umask(022);
    Store::upsert(Term("Lark", 8), file_, clock_);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    // Deleting rewrites the existing file, which covers replacement as well as first creation.
    Store::deletePhrase("Lark", file_, clock_);
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a write never widens the file";
}

// A lock held inside one process cannot order these writers, so this test depends on locking that
// works between processes. The names differ per child, so no upsert merges with another.
TEST_F(VoicePersonalDictionaryStoreTest, TwoProcessesLoseNoUpdates) {
    Store::upsert(Term("Existing", 8), file_, clock_); // seeds this thread's temporary names before the fork
    constexpr int kTermsEach = 40;
    // The returned 0 becomes the status of the child. It is checked separately from the term
    // count, so a child that fails is reported as such.
    const auto statuses = testing::runInChildren(2, [&](int process) {
        for (int index = 0; index < kTermsEach; ++index) {
            Store::upsert(Term("Process" + std::to_string(process) + "x" + std::to_string(index), 8), file_, clock_);
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    // Two children with 40 terms each and the seeded one make 81.
    EXPECT_EQ(Store::load(file_).terms().size(), 2u * kTermsEach + 1);
}

// User terms come first, then those default terms whose phrase the user does not already have in
// some case. That is why the default "github" is missing from the merged lists, while "today" is
// dropped as an invalid term.
TEST_F(VoicePersonalDictionaryStoreTest, MergeAndEffectiveDictionary) {
    writeDefaults(R"({"_version": "7", "terms": [{"phrase": "Kubernetes", "weight": 9},
        {"phrase": "github"}, {"phrase": "today"}, {"phrase": "Docker", "note": "default"}]})");
    Store::save(VoicePersonalDictionary({Term("GitHub", 8, std::optional<std::string>("手动添加")),
                                         Term("Learned", 8, std::optional<std::string>("用户修改后自动学习")),
                                         Term("Plain", 8)},
                                        {Correction("get hub", "GitHub")}),
                file_, clock_);

    // With false, a user term counts only if its note marks it as added by hand, and corrections
    // are left out. One of the three user terms remains, followed by two defaults.
    const auto effective = Store::loadEffectiveDictionary(file_, false, environment_);
    std::vector<std::string> phrases;
    for (const auto& term : effective.terms()) phrases.push_back(term.phrase());
    EXPECT_EQ(phrases, (std::vector<std::string>{"GitHub", "Kubernetes", "Docker"}));
    EXPECT_TRUE(effective.corrections().empty());

    // With true, the three user terms and the correction are kept: 3 + 2 defaults = 5.
    const auto legacy = Store::loadEffectiveDictionary(file_, true, environment_);
    EXPECT_EQ(legacy.terms().size(), 5u);
    EXPECT_EQ(legacy.corrections().size(), 1u);

    fs::remove(file_);
    const auto defaultsOnly = Store::loadEffectiveDictionary(file_, false, environment_);
    // Without a user file nothing hides the default "github", so three defaults remain.
    EXPECT_EQ(defaultsOnly.terms().size(), 3u);

    // Default terms are the first to be cut at the cap.
    std::vector<Term> full;
    for (int index = 0; index < 2999; ++index) full.emplace_back("User" + std::to_string(index), 8);
    // The 2999 user terms leave one free place. Alpha takes it, Beta no longer fits, and "user0"
    // would be a duplicate of User0.
    const auto merged = Store::merge(VoicePersonalDictionary(std::move(full), {}),
                                     {Term("Alpha", 8), Term("Beta", 8), Term("user0", 8)});
    ASSERT_EQ(merged.terms().size(), 3000u);
    EXPECT_EQ(merged.terms().back().phrase(), "Alpha");
}

// The version also reports the state of the resource. "missing" covers an absent file as well as
// one of the wrong form, even if that file names a version; "unknown" means readable terms without
// a version. This reader is stricter than the personal one, since a bare string voids the file.
TEST_F(VoicePersonalDictionaryStoreTest, DefaultDictionaryVersions) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string version;
        std::vector<std::pair<std::string, std::int64_t>> terms;
    };
    const Case cases[] = {
        {"no resource", std::nullopt, "missing", {}},
        {"no version", R"({"terms": [{"phrase": "Docker", "weight": 40}]})", "unknown", {{"Docker", 11}}},
        {"versioned", R"({"_version": "2026.1", "terms": [{"phrase": "Docker"}, {"phrase": "the"}]})", "2026.1",
         {{"Docker", 8}}},
        {"bare strings are not accepted", R"({"_version": "1", "terms": ["Docker"]})", "missing", {}},
        {"terms required", R"({"_version": "1"})", "missing", {}},
        {"not JSON", "nope", "missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case, so that a case without content really runs without
        // a resource.
        fs::remove(resources_ / "DefaultDictionary.json");
        if (c.file) writeDefaults(*c.file);
        const auto raw = VoiceDefaultDictionary::loadRaw(environment_);
        EXPECT_EQ(raw.version, c.version);
        std::vector<std::pair<std::string, std::int64_t>> terms;
        for (const auto& term : raw.terms) terms.emplace_back(term.phrase(), term.weight());
        EXPECT_EQ(terms, c.terms);
    }
}

// Runs against the real resource and therefore needs KESTROVA_RESOURCES_DIR in the process
// environment.
TEST(VoiceDefaultDictionary, ShippedResourceHoldsValidTerms) {
    const auto raw = VoiceDefaultDictionary::loadRaw(processEnvironment());
    EXPECT_NE(raw.version, "missing");
    EXPECT_NE(raw.version, "unknown");
    ASSERT_GE(raw.terms.size(), 20u);
    const auto parsed = json::parse(*filesystem::readFile(
        fs::path(*environmentValue(processEnvironment(), "KESTROVA_RESOURCES_DIR")) / "DefaultDictionary.json"));
    ASSERT_TRUE(parsed.has_value());
    // Loading drops invalid terms silently. Comparing with the length of the raw JSON array
    // exposes such a loss, which the minimum of 20 would not.
    EXPECT_EQ(raw.terms.size(), (*parsed)["terms"].size()) << "every shipped term must be a valid term";
    for (const auto& term : raw.terms) EXPECT_FALSE(VoicePersonalDictionaryStore::isExplicitManualTerm(term));
}

// The default terms are in every effective dictionary, so the protector applies them to every rewrite in every
// application: a default term that is also an everyday word or a command would be respelt wherever it occurs.
TEST(VoiceDefaultDictionary, ShippedTermsLeaveEverydayWordsAndCommandsAlone) {
    // No corrections are passed, so a change in the text can come from the terms alone.
    const VoicePersonalDictionary defaults(VoiceDefaultDictionary::loadTerms(processEnvironment()), {});
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // The first two cases must come back unchanged. The third expects known names to be respelt,
    // and the last expects this between Chinese characters too, where no spaces mark the word
    // boundaries.
    const Case cases[] = {
        {"everyday words", "take a rest, react to the outlook, then move the cursor",
         "take a rest, react to the outlook, then move the cursor"},
        {"commands", "run git status, then git push", "run git status, then git push"},
        {"product names", "push to github, then ask deepseek and chatgpt",
         "push to GitHub, then ask DeepSeek and ChatGPT"},
        {"names between Chinese characters", "用kubernetes部署到腾讯云，再发到wechat群", "用Kubernetes部署到腾讯云，再发到WeChat群"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoicePersonalDictionaryTextProtector::protect(c.text, defaults), c.expected);
    }
}

} // namespace
} // namespace kestrova
