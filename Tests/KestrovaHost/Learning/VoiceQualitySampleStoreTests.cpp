/*
 * Exercises the encrypted sample store on real files: what may be stored, how much is kept and for
 * how long, and what survives damaged lines, failed file operations, killed processes and a
 * cleared key. The fixture's consent and key callbacks read fixture members, so a test changes a
 * member and the same store meets the new value later. Upserts seal samples into the file, summary
 * and export read them back, and several tests compare the raw bytes around a call. Fault hooks
 * inject errors or end a child process at a chosen file operation. Times are passed in, so nothing
 * waits for a clock.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Learning/VoiceQualitySampleStore.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/ForkedChildren.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;
using Error = VoiceQualitySampleStoreError;

constexpr double kDay = 86'400;

// Counts seconds from the epoch of WallTime. The cast drops any fraction finer than the tick of
// that type.
WallTime at(double seconds) {
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// Sample ages are offsets from this fixed moment, which lets a test hit a limit such as the 30-day
// cut-off to the second.
const WallTime kNow = at(1'800'000'000);

unsigned permissionsOf(const fs::path& path) {
    struct stat status {};
    // The mask removes the file type and leaves at most 0777, so 0xFFFF for a failed stat can
    // never equal an expected mode.
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0xFFFF;
}

// A file that cannot be opened reads as an empty string, without an error. Binary mode keeps the
// bytes exact for comparisons.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

// Equal arguments give equal records, so a test can build a sample again and compare its plaintext
// line with an export.
VoiceQualitySampleRecord sample(std::string id, WallTime createdAt, std::string asr = "kestrel wings") {
    VoiceQualitySampleRecord record;
    record.id = std::move(id);
    record.createdAt = createdAt;
    record.updatedAt = createdAt;
    record.applicationBundle = "com.example.editor";
    record.workflowID = "general";
    record.outputLanguage = "english";
    record.asrText = std::move(asr);
    record.rewrittenText = "Kestrel wings.";
    record.asrLatencyMs = 120;
    return record;
}

class VoiceQualitySampleStoreTest : public ::testing::Test {
protected:
    // The two directories above the file do not exist at first. The store creates them, and the
    // test of the modes checks the result.
    fs::path file() const { return directory_.path() / "support" / "Quality" / "samples.v1.encjsonl"; }
    // The byte cap is the one limit that a test may change. The callbacks capture this, so a store
    // must not outlive the fixture.
    std::unique_ptr<VoiceQualitySampleStore> makeStore(std::size_t maximumBytes = VoiceQualitySampleStore::defaultMaximumEncryptedBytes) {
        return std::make_unique<VoiceQualitySampleStore>(
            file(), VoiceQualitySampleStore::defaultRetentionInterval,
            VoiceQualitySampleStore::defaultMaximumSampleCount, maximumBytes,
            VoiceQualitySampleStore::defaultMaximumCharactersPerSample, [this] { return consent_; },
            [this] {
                // Counted so that a test can prove an operation finished without asking for the
                // key.
                ++keyReads_;
                return key_;
            });
    }
    VoiceQualitySampleStore& store() {
        // Built on first use and then kept, so one store object lives through the changes a test
        // makes to the file, the key and the consent.
        if (!store_) store_ = makeStore();
        return *store_;
    }

    TemporaryDirectory directory_;
    bool consent_ = true;
    int keyReads_ = 0;
    // 32 bytes, the key length that AES-256 requires.
    crypto::Bytes key_ = crypto::Bytes(32, 0x42);
    // Declared last and therefore destroyed first, while the members its callbacks read still
    // exist.
    std::unique_ptr<VoiceQualitySampleStore> store_;
};

// The python interpreter that has the cryptography module, or none.
std::optional<std::string> pythonWithCryptography() {
    for (const std::string candidate : {"/usr/bin/python3", "python3"}) {
        // The command succeeds only if the import works, so an interpreter without the module is
        // passed over like a missing one. The fixed path is tried before whatever PATH offers.
        if (std::system((candidate + " -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null").c_str()) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

TEST_F(VoiceQualitySampleStoreTest, AnIndependentAESGCMOpensEveryLineWrittenWithTheKey) {
    const auto python = pythonWithCryptography();
    if (!python) GTEST_SKIP() << "no python3 with the cryptography module (Debian package python3-cryptography)";
    auto first = sample("session-1", kNow - std::chrono::hours(2));
    first.browserDomain = "docs.example.com/path";
    first.learningCandidates.push_back({true, std::nullopt, false, "kestrel", "Kestrel", "stableEdit",
                                        std::string("localHeuristic"), std::nullopt, std::nullopt});
    const auto second = sample("session-2", kNow - std::chrono::hours(1), "第二次 🦅");
    // The newer sample is stored first, yet the older one is expected on the first line below: the
    // file is ordered by creation time, not by insertion.
    ASSERT_TRUE(store().upsert(second, kNow));
    ASSERT_TRUE(store().upsert(first, kNow));

    const fs::path output = directory_.path() / "plaintext.jsonl";
    // The script gets the key in hex and the path of the samples file. Its standard output goes to
    // a file, so that it can be compared byte for byte with the store's own plaintext lines.
    const std::string command = *python + " '" + kestrova::testing::buildPath(KESTROVA_TEST_SOURCE_DIR) + "/decrypt_samples.py' " +
                                crypto::hex(key_) + " '" + file().string() + "' > '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFile(output), VoiceQualitySampleStore::plaintextLine(first) + "\n" +
                                    VoiceQualitySampleStore::plaintextLine(second) + "\n");
    const std::string firstLine = readFile(file()).substr(0, readFile(file()).find('\n'));
    EXPECT_TRUE(firstLine.starts_with("{\"sealedBox\":\"")) << firstLine;
    EXPECT_TRUE(firstLine.ends_with("\",\"version\":1}")) << firstLine;
    // A word from the sample must not be visible in the stored line.
    EXPECT_EQ(firstLine.find("kestrel"), std::string::npos);
    // These 61 characters pin the start of the plaintext, with the keys in alphabetical order and
    // no spaces. Another key order or layout would change the lines that exports are compared
    // with.
    EXPECT_EQ(VoiceQualitySampleStore::plaintextLine(first).substr(0, 61),
              R"({"applicationBundle":"com.example.editor","asrLatencyMs":120,)");
}

TEST_F(VoiceQualitySampleStoreTest, ModesArePrivateFromCreation) {
    // With the mask at zero nothing trims the modes, so 0700 and 0600 below can only come from the
    // store's own calls.
    const mode_t previous = ::umask(0);
    ASSERT_TRUE(store().upsert(sample("s", kNow), kNow));
    const fs::path exported = directory_.path() / "export.jsonl";
    EXPECT_EQ(store().exportPlaintext(exported, kNow), 1);
    ::umask(previous);
    EXPECT_EQ(permissionsOf(file().parent_path()), 0700u);
    EXPECT_EQ(permissionsOf(file()), 0600u);
    EXPECT_EQ(permissionsOf(exported), 0600u);
    EXPECT_EQ(readFile(exported), VoiceQualitySampleStore::plaintextLine(sample("s", kNow)) + "\n");
}

TEST_F(VoiceQualitySampleStoreTest, RetentionCountAndSizeLimits) {
    // 30 days: a sample exactly at the cut-off stays, one second older goes.
    ASSERT_TRUE(store().upsert(sample("edge", kNow - std::chrono::seconds(2'592'000)), kNow));
    // Upsert returns true although this sample is already past the cut-off and is not counted
    // afterwards. 30 days of 86,400 seconds are 2,592,000, so this one is a single second too old.
    ASSERT_TRUE(store().upsert(sample("old", kNow - std::chrono::seconds(2'592'001)), kNow));
    EXPECT_EQ(store().summary(kNow).sampleCount, 1);

    // The 1,001st sample pushes out the oldest; with equal times the one earlier in the file goes first.
    // A full file of 1,000 samples, sealed here line by line in the file's format.
    std::string full;
    for (int index = 0; index < 1000; ++index) {
        // The thousand samples share one time, so only their position in the file decides which
        // goes first: s0.
        const auto record = sample("s" + std::to_string(index), kNow - std::chrono::hours(1));
        // This has to match what the store writes: the plaintext line sealed with the fixture's
        // key, in base64, inside an object with version 1. Otherwise the count of 1,000 asserted
        // below would fall short.
        const auto sealed = crypto::base64Encode(crypto::aes256GCMSeal(key_, VoiceQualitySampleStore::plaintextLine(record)));
        full += nlohmann::json{{"sealedBox", sealed}, {"version", 1}}.dump() + "\n";
    }
    // Truncating removes the sample left from the retention check. The stream is a temporary, so
    // it is flushed and closed at the end of this statement, before the store reads the file.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << full;
    ASSERT_EQ(store().summary(kNow).sampleCount, 1000);
    ASSERT_TRUE(store().upsert(sample("newest", kNow), kNow));
    const auto summary = store().summary(kNow);
    EXPECT_EQ(summary.sampleCount, 1000);
    const fs::path exported = directory_.path() / "all.jsonl";
    store().exportPlaintext(exported, kNow);
    const std::string all = readFile(exported);
    // The closing quote belongs to the search text: without it, a search for s1 would also match
    // s10 or s100.
    EXPECT_EQ(all.find("\"id\":\"s0\""), std::string::npos);
    EXPECT_NE(all.find("\"id\":\"s1\""), std::string::npos);
    EXPECT_NE(all.find("\"id\":\"newest\""), std::string::npos);

    // 60,000 characters, counted as user-perceived characters: an emoji of several code points counts once.
    store().clear(kNow);
    std::string family;
    // Each family is five code points joined into one visible character. With the x added below
    // this makes 60,000 characters, whereas counting code points would give 299,996 and refuse the
    // sample.
    for (int index = 0; index < 59'999; ++index) family += "👨‍👩‍👧";
    // Dated one second after the clear, because a sample from the very moment of a clear is
    // refused. The empty ASR text leaves the whole count to the rewritten text.
    auto big = sample("big", kNow + std::chrono::seconds(1), "");
    big.rewrittenText = family + "x";
    EXPECT_EQ(VoiceQualitySampleStore::characterCount(big), 60'000u);
    EXPECT_TRUE(store().upsert(big, kNow + std::chrono::seconds(1)));
    // One character more, 60,001, is the first size that must throw.
    big.rewrittenText += "y";
    try {
        store().upsert(big, kNow + std::chrono::seconds(1));
        ADD_FAILURE() << "60,001 characters stored";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::sampleTooLarge);
    }
}

TEST_F(VoiceQualitySampleStoreTest, TheByteCapDropsTheOldestAndRefusesOneSampleTooLarge) {
    auto capped = makeStore(2'000);
    const WallTime start = kNow - std::chrono::hours(10);
    // 300 letters need at least 400 base64 characters, so ten lines would take more than 4,000
    // bytes against a cap of 2,000. Older samples therefore have to go along the way.
    for (int index = 0; index < 10; ++index) {
        ASSERT_TRUE(capped->upsert(sample("s" + std::to_string(index), start + std::chrono::minutes(index),
                                          std::string(300, 'a')),
                                   kNow));
    }
    const auto summary = capped->summary(kNow);
    EXPECT_LE(summary.encryptedBytes, 2'000);
    EXPECT_GE(summary.sampleCount, 1);
    // The sample from minute 9 was added last and is also the newest, so it must be the one that
    // stays for certain.
    EXPECT_EQ(summary.newestSampleAt, start + std::chrono::minutes(9));
    const std::string before = readFile(file());
    try {
        // 5,000 letters cannot fit under the cap even in an otherwise empty file. The refusal has
        // to come before older samples are given up, so the bytes compared below must be
        // unchanged.
        capped->upsert(sample("huge", kNow, std::string(5'000, 'b')), kNow);
        ADD_FAILURE() << "a sample larger than the file cap was stored";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::sampleTooLarge);
    }
    EXPECT_EQ(readFile(file()), before);
}

// The files kept aside beside the samples file.
std::vector<fs::path> asideFiles(const fs::path& file) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.find(part) != std::string::npos; }));
}

// One damaged line (a flipped bit, a torn or foreign line) costs its own sample only: reading leaves it out, and
// the next change keeps the other samples, keeps the damaged file aside once with one console line, and writes.
TEST_F(VoiceQualitySampleStoreTest, ADamagedLineIsLeftOutAndTheNextChangeKeepsTheOthers) {
    std::string foreignLine;
    {
        // A line sealed under another key, as a file from another installation holds.
        const fs::path other = directory_.path() / "other" / "samples.v1.encjsonl";
        VoiceQualitySampleStore foreign(other, VoiceQualitySampleStore::defaultRetentionInterval, 1000, 20'971'520,
                                        60'000, [] { return true; }, [] { return crypto::Bytes(32, 0x17); });
        ASSERT_TRUE(foreign.upsert(sample("foreign", kNow), kNow));
        foreignLine = text::split(readFile(other), "\n").front();
    }
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    };
    // Each function gets the intact line and returns what replaces it, and the last two ignore
    // their input. The short box AAAA decodes to three bytes, fewer than the 16 of a GCM tag
    // alone.
    const std::vector<Case> cases = {
        {"a flipped bit in the sealed box",
         [](std::string line) {
             // The text before the box is 14 characters long, so index 30 is its 17th base64
             // character. Flipping the lowest bit turns B into C or A into @, for example. The
             // JSON still parses, but the box no longer decodes or fails its tag check.
             line[30] ^= 0x01;
             return line;
         }},
        {"a line that is no JSON", [](std::string line) { return "[" + line.substr(1); }},
        {"another version", [](std::string line) { return text::replacingAll(line, "\"version\":1", "\"version\":2"); }},
        {"a sealed box too short", [](std::string) { return std::string("{\"sealedBox\":\"AAAA\",\"version\":1}"); }},
        {"a line sealed under another key", [&](std::string) { return foreignLine; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the samples and any file kept aside by the case before, so the counts below
        // belong to this case alone.
        fs::remove_all(file().parent_path());
        // A new console for each case, so that error lines do not add up across cases.
        auto captured = std::make_shared<CapturingConsole>();
        setConsole(captured);
        for (int hour : {3, 2, 1}) {
            // Hours 3, 2 and 1 give the ids s1, s2 and s3, oldest first. The line damaged below is
            // therefore s2, with a good line on either side.
            ASSERT_TRUE(store().upsert(sample("s" + std::to_string(4 - hour), kNow - std::chrono::hours(hour)), kNow));
        }
        std::vector<std::string> lines = text::split(readFile(file()), "\n");
        lines.pop_back(); // after the last line end
        ASSERT_EQ(lines.size(), 3u);
        lines[1] = c.damage(lines[1]);
        const std::string damaged = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << damaged;

        EXPECT_EQ(store().summary(kNow).sampleCount, 2);
        EXPECT_EQ(store().exportPlaintext(directory_.path() / "export.jsonl", kNow), 2);
        EXPECT_EQ(readFile(file()), damaged) << "reading changed the file";
        // Summary and export keep nothing aside. That is left to the next change.
        EXPECT_TRUE(asideFiles(file()).empty());

        ASSERT_TRUE(store().upsert(sample("s4", kNow), kNow));
        // By now the first upsert has rewritten the file without the bad line, so this one must
        // add neither a second copy nor a second console line.
        ASSERT_TRUE(store().upsert(sample("s5", kNow), kNow));
        store().exportPlaintext(directory_.path() / "export.jsonl", kNow);
        std::vector<std::string> ids;
        for (const auto& line : text::split(readFile(directory_.path() / "export.jsonl"), "\n")) {
            if (!line.empty()) ids.push_back(nlohmann::json::parse(line).at("id").get<std::string>());
        }
        // s2 is gone. s4 and s5 share one time and keep the order in which they were added.
        EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s3", "s4", "s5"}));
        const auto aside = asideFiles(file());
        ASSERT_EQ(aside.size(), 1u) << "kept aside once";
        EXPECT_EQ(readFile(aside.front()), damaged);
        EXPECT_EQ(linesContaining(captured->errorLines(), "quality_sample_unreadable_lines: 1 of 3 lines"), 1u);
        EXPECT_EQ(captured->errorLines().size(), 1u);
        // The console is global to the process, so the standard one is put back for whatever runs
        // next.
        setConsole(std::make_shared<StandardConsole>());
    }
}

// With no line readable (the key was lost), compaction keeps the file aside instead of deleting it; a failed read
// changes nothing at all.
TEST_F(VoiceQualitySampleStoreTest, AFileWithNoReadableLineIsKeptAsideNotDeleted) {
    auto captured = std::make_shared<CapturingConsole>();
    setConsole(captured);
    ASSERT_TRUE(store().upsert(sample("s1", kNow), kNow));
    const std::string before = readFile(file());
    // The file stays intact, but its only line was sealed under the old key and no longer opens.
    key_ = crypto::Bytes(32, 0x43);
    {
        // Returning an error code makes the operation fail with it, and 0 lets it go ahead. The
        // hook lasts until the end of this block.
        filesystem::ScopedFaultHook hook([&](filesystem::FileOperation op, const fs::path& path) {
            return op == filesystem::FileOperation::read && path == file() ? EIO : 0;
        });
        // A read error says nothing about the content, so it must surface as an exception. Taking
        // it for an unreadable file would move good samples aside.
        EXPECT_ANY_THROW(store().compact(kNow));
    }
    EXPECT_EQ(readFile(file()), before);
    EXPECT_TRUE(asideFiles(file()).empty());
    // This time the read works and no line opens. The bytes must move to the file kept aside, and
    // nothing stays at the original path.
    store().compact(kNow);
    EXPECT_FALSE(fs::exists(file()));
    const auto aside = asideFiles(file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside.front()), before);
    EXPECT_EQ(captured->errorLines().size(), 1u);
    setConsole(std::make_shared<StandardConsole>());
}

// Killed between keeping the damaged file aside and replacing it, the store still reads every good sample.
TEST_F(VoiceQualitySampleStoreTest, ACrashAfterKeepingADamagedFileAsideLosesNoGoodSample) {
    ASSERT_TRUE(store().upsert(sample("s1", kNow - std::chrono::hours(1)), kNow));
    ASSERT_TRUE(store().upsert(sample("s2", kNow), kNow));
    std::string bytes = readFile(file());
    // Index 30 lies in the first line, which is s1, the older sample. s2 is the good one that must
    // survive.
    bytes[30] ^= 0x01;
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    const int status = runInChild([&] {
        // The child replaces its own copy of the console, so the expected message stays out of the
        // test output.
        setConsole(std::make_shared<CapturingConsole>());
        auto own = makeStore();
        int opens = 0;
        filesystem::ScopedFaultHook hook([&](filesystem::FileOperation op, const fs::path& path) {
            // The first open reads the file; the second is the replacement's first step.
            if (op == filesystem::FileOperation::open && path == file() && ++opens == 2) ::_exit(3);
            return 0;
        });
        own->upsert(sample("s3", kNow), kNow);
        return 0;
    });
    // Status 3 shows that the child died in the hook. Had the upsert finished, the status would be
    // 0 and the checks below would prove nothing.
    EXPECT_EQ(status, 3);
    // Only s2 is left: s1 is damaged and s3 was never written. The one file aside shows that the
    // copy is made before the replacement begins.
    EXPECT_EQ(store().summary(kNow).sampleCount, 1);
    EXPECT_EQ(asideFiles(file()).size(), 1u);
}

TEST_F(VoiceQualitySampleStoreTest, ConsentClearAndIdentifiers) {
    consent_ = false;
    EXPECT_FALSE(store().upsert(sample("s1", kNow), kNow));
    // Without consent the store must stop before it asks for the key or creates a file.
    EXPECT_EQ(keyReads_, 0);
    EXPECT_FALSE(fs::exists(file()));
    consent_ = true;
    try {
        store().upsert(sample("   ", kNow), kNow);
        ADD_FAILURE() << "blank id stored";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::invalidSampleID);
    }
    ASSERT_TRUE(store().upsert(sample("s1", kNow - std::chrono::hours(1)), kNow));
    // The spaces around the id are trimmed, so this replaces s1 instead of adding a sample. The
    // older date of the new version then becomes the oldest one in the summary.
    auto replaced = sample(" s1 ", kNow - std::chrono::hours(2), "second version");
    ASSERT_TRUE(store().upsert(replaced, kNow));
    EXPECT_EQ(store().summary(kNow).sampleCount, 1);
    EXPECT_EQ(store().summary(kNow).oldestSampleAt, kNow - std::chrono::hours(2));

    store().clear(kNow);
    store().clear(kNow - std::chrono::hours(5)); // never moves back
    // Refused because its time is not later than the first clear. Had the second clear moved the
    // mark back by five hours, this sample would be accepted.
    EXPECT_FALSE(store().upsert(sample("s2", kNow), kNow));
    EXPECT_TRUE(store().upsert(sample("s3", kNow + std::chrono::seconds(1)), kNow));
    const int reads = keyReads_;
    store().clear(kNow + std::chrono::seconds(2));
    // Clearing removes the file without opening it, so it works even when the key cannot be read.
    EXPECT_EQ(keyReads_, reads);
    EXPECT_EQ(store().summary(kNow), VoiceQualitySampleSummary{});
    // Compacting when there is no file must not create one.
    store().compact(kNow);
    EXPECT_FALSE(fs::exists(file()));
}

// Clearing replaces the key: a copy of the file made before (the temporary file of a killed write) no longer opens,
// and new samples go on under the new key. A key that cannot be replaced does not undo the clear: the file is gone,
// the result says why the key stayed, and a copy from before still opens (which is what the caller must tell).
TEST_F(VoiceQualitySampleStoreTest, ClearingReplacesTheKeySoEarlierCopiesCannotBeOpened) {
    setConsole(std::make_shared<CapturingConsole>());
    InMemorySecretStore secrets;
    // The last callback replaces the key during a clear. The fixture's makeStore passes none,
    // which is why this test builds its own store.
    VoiceQualitySampleStore samples(
        file(), VoiceQualitySampleStore::defaultRetentionInterval, 1000, 20'971'520, 60'000, [] { return true; },
        [&] { return VoiceQualitySampleKeyStore::loadOrCreateKey(secrets); },
        [&] { VoiceQualitySampleKeyStore::replaceKey(secrets); });
    ASSERT_TRUE(samples.upsert(sample("s1", kNow), kNow));
    const fs::path stray = file().parent_path() / ".samples.v1.encjsonl.tmp-abcdefghij";
    fs::copy_file(file(), stray);
    // The upsert above has already created the key, so this call returns that one and makes no new
    // key.
    const crypto::Bytes keyBefore = VoiceQualitySampleKeyStore::loadOrCreateKey(secrets);

    samples.clear(kNow);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(VoiceQualitySampleKeyStore::loadOrCreateKey(secrets) != keyBefore) << "the key stayed";
    // Puts the old copy where the store looks for its file. Under the new key its line no longer
    // opens, so the count must be 0.
    fs::rename(stray, file());
    EXPECT_EQ(samples.summary(kNow).sampleCount, 0) << "a copy from before the clear still opens";
    const WallTime later = kNow + std::chrono::seconds(1);
    ASSERT_TRUE(samples.upsert(sample("s2", later), later));
    // The old copy was still in place when s2 was added, so a count of one means that only the new
    // sample is readable.
    EXPECT_EQ(samples.summary(later).sampleCount, 1);

    EXPECT_TRUE(samples.clear(later).keyReplaced());
    const WallTime latest = later + std::chrono::seconds(1);
    ASSERT_TRUE(samples.upsert(sample("s3", latest), latest));
    // The rename above has freed this path. copy_file would throw if a file were still there.
    fs::copy_file(file(), stray);
    // From here on writes fail while reads go on working: the key cannot be replaced but can still
    // be loaded.
    secrets.failWrites(secretStatus::ioError);
    const VoiceQualitySampleStore::ClearResult kept = samples.clear(latest);
    EXPECT_FALSE(kept.keyReplaced());
    EXPECT_EQ(kept.keyReplacementFailure, Error(Error::Kind::keychain, secretStatus::ioError).what());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(samples.upsert(sample("s4", latest), latest)) << "a sample from before the clear was taken";
    fs::rename(stray, file());
    EXPECT_EQ(samples.summary(latest).sampleCount, 1) << "the old key still opens the copy";
    setConsole(std::make_shared<StandardConsole>());
}

TEST_F(VoiceQualitySampleStoreTest, EditObservationAndRemoteDecision) {
    ASSERT_TRUE(store().upsert(sample("s1", kNow), kNow));
    const VoiceQualitySampleLearningCandidate candidate{true, std::nullopt, false, "kestrel", "Kestrel", "stableEdit",
                                                        std::string("localHeuristic"), std::nullopt, std::nullopt};
    // An id that is not in the file gives false and no exception.
    EXPECT_FALSE(store().completeEditObservation("other", std::string("x"), VoiceQualitySampleEditStatus::edited,
                                                 candidate, kNow));
    EXPECT_TRUE(store().completeEditObservation("s1", std::string("Kestrel wings."), VoiceQualitySampleEditStatus::edited,
                                                candidate, kNow));
    // A later observation without text replaces the status but keeps the earlier final text, as
    // the export below shows. The same candidate given twice is still stored once.
    EXPECT_TRUE(store().completeEditObservation("s1", std::nullopt, VoiceQualitySampleEditStatus::unavailable, candidate,
                                                kNow + std::chrono::seconds(5)));
    // Counts samples rather than calls, so two observations of s1 make one, and unavailable counts
    // as completed too.
    EXPECT_EQ(store().summary(kNow).completedEditObservationCount, 1);
    // The candidate is found by its pair of texts. One text that does not match gives false, while
    // the next call shows that letter case is ignored.
    EXPECT_FALSE(store().updateLearningCandidateDecision("s1", "nothing", "Kestrel", {}, VoiceQualityKnowledgeState::active, kNow));
    EXPECT_TRUE(store().updateLearningCandidateDecision("s1", "KESTREL", "kestrel",
                                                        VoiceLearningReview(VoiceLearningReviewState::rejected, 0.3),
                                                        VoiceQualityKnowledgeState::quarantined, kNow));
    const fs::path exported = directory_.path() / "e.jsonl";
    store().exportPlaintext(exported, kNow);
    // The export holds a single line, so the whole file parses as one JSON value.
    const auto record = VoiceQualitySampleRecord::fromJSON(nlohmann::json::parse(readFile(exported)));
    EXPECT_EQ(record.userFinalText, "Kestrel wings.");
    EXPECT_EQ(record.editObservationStatus, VoiceQualitySampleEditStatus::unavailable);
    ASSERT_EQ(record.learningCandidates.size(), 1u);
    const auto& decided = record.learningCandidates.front();
    EXPECT_FALSE(decided.predictedLearn);
    EXPECT_FALSE(decided.autoActivated);
    EXPECT_EQ(decided.state, "quarantined");
    // The candidate came in with localHeuristic. The remote decision replaces that source along
    // with the state.
    EXPECT_EQ(decided.decisionSource, "remoteJudge");
    EXPECT_EQ(decided.remoteReviewState, VoiceLearningReviewState::rejected);
    EXPECT_EQ(decided.remoteReviewConfidence, 0.3);
    // The observation before was passed kNow plus five seconds and the decision kNow, so the field
    // is not simply the latest time seen.
    EXPECT_EQ(record.updatedAt, kNow);
}

TEST_F(VoiceQualitySampleStoreTest, FailedReadsAndWritesKeepThePreviousFile) {
    ASSERT_TRUE(store().upsert(sample("s1", kNow), kNow));
    const std::string before = readFile(file());
    // Between them these failures cover loading the old file and writing the new one. The hook
    // ignores the path, so the first matching operation on any file fails.
    for (const auto& [operation, code] : {std::pair{filesystem::FileOperation::write, EIO},
                                          std::pair{filesystem::FileOperation::open, EMFILE},
                                          std::pair{filesystem::FileOperation::read, EIO}}) {
        filesystem::ScopedFaultHook hook([operation, code](filesystem::FileOperation op, const fs::path&) {
            return op == operation ? code : 0;
        });
        EXPECT_ANY_THROW(store().upsert(sample("s2", kNow), kNow)) << static_cast<int>(operation);
    }
    // Compared after all three failures: none of them may leave a partial file or lose s1.
    EXPECT_EQ(readFile(file()), before);
    EXPECT_EQ(store().summary(kNow).sampleCount, 1);
}

TEST_F(VoiceQualitySampleStoreTest, ACrashMidWriteLeavesTheLastCompleteFile) {
    ASSERT_TRUE(store().upsert(sample("s1", kNow), kNow));
    const std::string before = readFile(file());
    const int status = runInChild([&] {
        auto own = makeStore();
        filesystem::ScopedFaultHook hook([](filesystem::FileOperation op, const fs::path&) {
            if (op == filesystem::FileOperation::sync) ::_exit(3); // dies between writing and renaming
            return 0;
        });
        own->upsert(sample("s2", kNow), kNow);
        return 0;
    });
    // Tells a death at the sync step from an upsert that ran to its end, which would give 0.
    EXPECT_EQ(status, 3);
    EXPECT_EQ(readFile(file()), before);
    EXPECT_EQ(store().summary(kNow).sampleCount, 1);
}

TEST_F(VoiceQualitySampleStoreTest, TwoProcessesAddingSamplesLoseNone) {
    store();
    const auto statuses = runInChildren(2, [&](int child) {
        auto own = makeStore();
        for (int index = 0; index < 8; ++index) {
            // The ids carry the child's number, so none of the samples replaces another. Two
            // children with eight each must leave 16, and a child that wrote over a file it had
            // read too early would leave fewer.
            own->upsert(sample("c" + std::to_string(child) + "-" + std::to_string(index), kNow), kNow);
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    EXPECT_EQ(store().summary(kNow).sampleCount, 16);
}

TEST(VoiceQualitySampleKeyStore, CreatesOnceAndRefusesAMalformedKey) {
    InMemorySecretStore secrets;
    const auto key = VoiceQualitySampleKeyStore::loadOrCreateKey(secrets);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(VoiceQualitySampleKeyStore::loadOrCreateKey(secrets), key);
    // The second load found the stored key. A new key on each load would make the samples sealed
    // before unreadable.
    EXPECT_EQ(secrets.writeCount(), 1u);
    secrets.write(VoiceQualitySampleKeyStore::service, VoiceQualitySampleKeyStore::account, "short");
    try {
        // A stored value of the wrong length is reported. It is neither used nor silently
        // replaced.
        VoiceQualitySampleKeyStore::loadOrCreateKey(secrets);
        ADD_FAILURE() << "a 5-byte key was used";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::keychain);
        EXPECT_STREQ(error.what(), "本地质量样本密钥不可用（0）。");
    }
    // Replacing writes a new key, but creates none where there was none.
    VoiceQualitySampleKeyStore::replaceKey(secrets);
    // Loading works again, so replacing also repairs a malformed key.
    EXPECT_NE(VoiceQualitySampleKeyStore::loadOrCreateKey(secrets).size(), 5u);
    InMemorySecretStore empty;
    VoiceQualitySampleKeyStore::replaceKey(empty);
    // Clearing before any sample was stored must therefore not leave a key behind.
    EXPECT_EQ(empty.writeCount(), 0u);
    InMemorySecretStore failing;
    failing.failWrites(secretStatus::ioError);
    try {
        // A new key that could not be stored must not be handed out, since samples sealed with it
        // could not be opened later. The error carries the status of the failed write.
        VoiceQualitySampleKeyStore::loadOrCreateKey(failing);
        ADD_FAILURE() << "no key was stored";
    } catch (const Error& error) {
        EXPECT_EQ(error.status(), secretStatus::ioError);
    }
}

} // namespace
} // namespace kestrova::testing
