// Crash test of the stored data: kills a real kestrova with SIGKILL during dictations, again and again in one home,
// and checks the stores after every kill. Run it in scripts/desktop-fixture with the release build:
//   scripts/desktop-fixture build/release/Benchmarks/LinuxDesktop/store_crash_test [--cycles N] [--seed S]
//                                                                                  [--plan KIND[:CALL[:after]]]
// Each cycle launches kestrova with learning observation, the remote learning judge and local quality samples on
// (the samples' key in the fixture's keyring), dictates into the fixture's editor (XTest presses the shortcut,
// speech is played into the null sink, the loopback recogniser and model answer), corrects the misheard word in the
// editor (selects it and types the right word) so that learning evidence, a learned term and the sample's edit
// observation and review are written, and kills the process at one point:
//   random         at a moment drawn from launch to the end of a whole cycle (launch, dictation and learning);
//   rename, sync, walWrite, databaseWrite
//                  at the N-th call of that kind in the process (renames of atomic writes, fsync/fdatasync, page
//                  writes to the database's write-ahead log or to the database file), right before or right after
//                  it, by the LD_PRELOAD shim CrashAtCall.cpp; N is drawn up to the calls a whole cycle makes;
//   end            the cycle's work ended before the chosen point: killed then.
// After each kill, before the next launch: both locks are free; the knowledge database passes integrity_check and
// foreign_key_check and holds every term, active term, evidence row, session, rule and audit event another process
// saw committed before the kill; every sample line opens with the key in the secret store and every sample seen
// before is there; UserDefaults.json parses and keeps the values set for the test and the curated seed version;
// nothing was kept aside as unreadable. After the next start: it starts, no temporary file of an atomic write from
// before it started is left, its dictation lands, and it prints no "[Kestrova Quality]" failure line.
// Prints a table of cycles, kills by kind and failures by check; exits 1 on any failure (2 without the fixture).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CrashAtCallCounters.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySetting.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Keyboard/KeyEvent.h"
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"
#include "StoreCrashChecks.h"
#include "Support/DesktopDictationHome.h"
#include "Support/FixtureEditor.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrova;
using crashtest::CallKind;
using crashtest::CheckFailure;
using crashtest::StoreSnapshot;
using SteadyClock = std::chrono::steady_clock;
using Server = testing::LoopbackRecognizerServer;
using Step = Server::Step;

// What the user says, what the model makes of it, and the misheard word the user then corrects. Chinese speech with
// a made-up English name heard as Chinese syllables: the learning policy finds a single replacement there (in
// English text a correction followed by more words keeps no common end and is never a candidate).
struct Dictation {
    std::string spoken;
    std::string rewritten;
    std::string misheard;
    std::string corrected;
    // What lands when the correction was learned already (its rule is applied to the dictation).
    std::string rewrittenWithCorrection() const {
        std::string text = rewritten;
        return text.replace(text.find(misheard), misheard.size(), corrected);
    }
};

// Each name is corrected in two cycles in a row: the first records evidence and a pending term, the second activates
// it (two independent sessions), so both kinds of writes recur all through a run.
Dictation dictationOfCycle(int cycle) {
    static const char* syllables[] = {"泰", "尔", "斯", "凯", "库", "伯", "奈", "提", "格", "拉",
                                      "法", "纳", "特", "哈", "布", "德", "米", "诺", "萨", "维"};
    static const char* letters = "bdfgklmnprstvz";
    const int pair = (cycle + 1) / 2;
    Dictation dictation;
    std::string name = "Ves";
    // Three digits of the pair's number in base 20 and base 14: a name and its misheard form of its own per pair.
    for (int digit = 0, inSyllables = pair, inLetters = pair; digit < 3; ++digit, inSyllables /= 20, inLetters /= 14) {
        dictation.misheard += syllables[inSyllables % 20];
        name += letters[inLetters % 14];
        name += "aeiou"[(inLetters + digit) % 5];
    }
    dictation.corrected = name;
    dictation.spoken = "请打开" + dictation.misheard + "的面板";
    dictation.rewritten = dictation.spoken + "。";
    return dictation;
}

// The document dictated into: long enough that no dictation is taken for a draft to rewrite.
constexpr const char* documentSentence = "本季度的数据已经附上，预算审查随后进行。";

enum class KillKind { random, rename, sync, walWrite, databaseWrite, end };
constexpr const char* killKindNames[] = {"random", "rename", "sync", "walWrite", "databaseWrite", "end"};
constexpr int killKindCount = 6;

std::optional<CallKind> callKindOf(KillKind kind) {
    switch (kind) {
    case KillKind::rename: return CallKind::rename;
    case KillKind::sync: return CallKind::sync;
    case KillKind::walWrite: return CallKind::walWrite;
    case KillKind::databaseWrite: return CallKind::databaseWrite;
    default: return std::nullopt;
    }
}

struct KillPlan {
    KillKind kind = KillKind::end;
    double seconds = 0;     // random: after launch
    std::uint64_t call = 0; // call kinds: 1-based
    bool after = false;     // call kinds: after the call returned

    std::string describe() const {
        std::string text = killKindNames[static_cast<int>(kind)];
        if (kind == KillKind::random) text += " at " + std::to_string(seconds).substr(0, 5) + " s";
        if (callKindOf(kind)) text += " call " + std::to_string(call) + (after ? " after" : " before");
        return text;
    }
};

struct Options {
    int cycles = 300;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::optional<KillPlan> forcedPlan;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (argument == "--cycles") {
            options.cycles = std::atoi(value);
            ++i;
        } else if (argument == "--seed") {
            options.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
            ++i;
        } else if (argument == "--plan") {
            // KIND[:CALL[:after]], e.g. rename:7:after or random:3.5 (seconds after launch).
            KillPlan plan;
            const std::string text = value;
            const std::string name = text.substr(0, text.find(':'));
            for (int kind = 0; kind < killKindCount; ++kind) {
                if (name == killKindNames[kind]) plan.kind = static_cast<KillKind>(kind);
            }
            const auto colon = text.find(':');
            if (colon != std::string::npos) {
                const std::string number = text.substr(colon + 1);
                if (plan.kind == KillKind::random) plan.seconds = std::atof(number.c_str());
                plan.call = std::strtoull(number.c_str(), nullptr, 10);
                plan.after = number.find(":after") != std::string::npos;
            }
            options.forcedPlan = plan;
            ++i;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
            std::exit(2);
        }
    }
    return options;
}

bool processDead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z';
}

// The counters the shim and this program share, one file for the whole run, zeroed before each launch.
class SharedCounters {
public:
    explicit SharedCounters(const fs::path& file) : file_(file) {
        std::ofstream(file_, std::ios::binary).write(std::string(sizeof(crashtest::CrashCounters), '\0').data(),
                                                     sizeof(crashtest::CrashCounters));
        const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
        void* mapped = ::mmap(nullptr, sizeof(crashtest::CrashCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        counters_ = mapped == MAP_FAILED ? nullptr : static_cast<crashtest::CrashCounters*>(mapped);
    }
    ~SharedCounters() {
        if (counters_) ::munmap(counters_, sizeof(crashtest::CrashCounters));
    }
    bool mapped() const { return counters_ != nullptr; }
    const fs::path& file() const { return file_; }
    void reset() { *counters_ = crashtest::CrashCounters{}; }
    std::uint64_t calls(CallKind kind) const {
        return __atomic_load_n(&counters_->calls[static_cast<int>(kind)], __ATOMIC_SEQ_CST);
    }
    bool fired() const { return __atomic_load_n(&counters_->fired, __ATOMIC_SEQ_CST) != 0; }

private:
    fs::path file_;
    crashtest::CrashCounters* counters_ = nullptr;
};

struct Tally {
    int cycles = 0;
    int dictationsLanded = 0;
    int correctionsLearned = 0;
    int killsLeavingTemporaryFiles = 0;
    std::map<std::string, int> kills;
    std::map<std::string, int> failures;
    std::vector<std::string> failureLines;
};

class CrashTest {
public:
    CrashTest(Options options, std::int32_t editorPID, std::string sink)
        : options_(std::move(options)),
          random_(options_.seed),
          sink_(std::move(sink)),
          editor_(editorPID),
          keys_(XTestKeyEventPoster::connect()),
          counters_(home_ / "crash-counters"),
          inspector_(home_.isolatedEnvironment(), expectedDefaults()) {}

    int run() {
        if (!editor_.field || !keys_) return fail("the editor's field never answered");
        if (!counters_.mapped()) return fail("the counter file could not be mapped");
        const auto speech = home_ / "speech.wav";
        if (std::system(("espeak-ng -v en -s 170 -w " + speech.string() + " 'please meet me at three'").c_str()) != 0) {
            return fail("espeak-ng did not run");
        }
        speech_ = speech;
        prepareHome();
        std::printf("store crash test: %d cycles, seed %u, home %s\n", options_.cycles, options_.seed,
                    home_.path().c_str());
        for (int cycle = 1; cycle <= options_.cycles; ++cycle) runCycle(cycle);
        printSummary();
        return tally_.failures.empty() ? 0 : 1;
    }

private:
    static std::map<std::string, nlohmann::json> expectedDefaults() {
        return {{"Kestrova.Welcome.completedSchemaVersion", 2},
                {"selectedOutputLanguage", "simplifiedChinese"},
                {userDefaultsKey(VoiceQualityPrivacySetting::localLearningObservation), true},
                {userDefaultsKey(VoiceQualityPrivacySetting::remoteLearningJudge), true},
                {userDefaultsKey(VoiceQualityPrivacySetting::localQualitySampling), true}};
    }

    int fail(const char* reason) {
        std::fprintf(stderr, "store crash test cannot run: %s\n", reason);
        return 2;
    }

    void prepareHome() {
        testing::writeLoopbackAccounts(home_, model_.baseURL("/v1"));
        nlohmann::json defaults = nlohmann::json::object();
        for (const auto& [key, value] : expectedDefaults()) defaults[key] = value;
        filesystem::writeFileAtomically(inspector_.defaultsFile(), defaults.dump());
        model_.setHandler([this](const testing::RecordedChatRequest& request) {
            const std::string prompt = request.userPrompt();
            // The learning judge is asked about "A" (what was inserted) becoming "B" (the user's correction).
            const auto judged = prompt.find("B：");
            if (prompt.find("A：") != std::string::npos && judged != std::string::npos) {
                const auto start = judged + std::string("B：").size();
                const std::string term = prompt.substr(start, prompt.find('\n', start) - start);
                return testing::ChatReply::text(
                    nlohmann::json{{"shouldSave", true}, {"term", term}, {"confidence", 0.9}, {"reason", "name"}}
                        .dump());
            }
            std::lock_guard lock(dictationMutex_);
            const bool dictated = !current_.spoken.empty() && prompt.find(current_.spoken) != std::string::npos;
            return testing::ChatReply::text(dictated ? current_.rewritten : "ok");
        });
    }

    KillPlan drawPlan(int cycle) {
        if (options_.forcedPlan) return *options_.forcedPlan;
        // The first cycles run whole: they measure how long a cycle takes and how many calls of each kind it makes.
        if (cycle <= 2) return KillPlan{KillKind::end};
        std::discrete_distribution<int> kinds({40, 18, 17, 20, 5});
        KillPlan plan;
        plan.kind = static_cast<KillKind>(kinds(random_));
        if (const auto call = callKindOf(plan.kind)) {
            // Database page writes come only with a checkpoint, every few cycles: those draw up to the most seen.
            const int index = static_cast<int>(*call);
            const std::uint64_t calls = wholeCycleCalls_[index] > 0 ? wholeCycleCalls_[index] : mostCalls_[index];
            if (calls == 0) {
                plan.kind = KillKind::random;
            } else {
                plan.call = std::uniform_int_distribution<std::uint64_t>(1, calls)(random_);
                plan.after = std::bernoulli_distribution(0.5)(random_);
            }
        }
        if (plan.kind == KillKind::random) {
            plan.seconds = std::uniform_real_distribution<double>(0.0, wholeCycleSeconds_)(random_);
        }
        return plan;
    }

    std::vector<std::string> environment(const KillPlan& plan) const {
        auto variables = testing::desktopEnvironment();
        variables.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer_.port()));
        variables.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog().string());
        variables.push_back(std::string("LD_PRELOAD=") + kestrova::testing::buildPath(KESTROVA_CRASH_AT_CALL_MODULE));
        variables.push_back("KESTROVA_CRASH_COUNTERS=" + counters_.file().string());
        if (const auto call = callKindOf(plan.kind)) {
            variables.push_back(std::string("KESTROVA_CRASH_KIND=") +
                                crashtest::callKindNames[static_cast<std::size_t>(*call)]);
            variables.push_back("KESTROVA_CRASH_AT=" + std::to_string(plan.call));
            variables.push_back(std::string("KESTROVA_CRASH_AFTER=") + (plan.after ? "1" : "0"));
        }
        return variables;
    }

    fs::path shortcutLog() const { return home_ / "Shortcut.jsonl"; }
    fs::path learningLog() const { return directories::logs(home_.isolatedEnvironment()) / "DictionaryLearning.jsonl"; }

    void pressShortcut() {
        keys_->postKeyEvent(keycodes::rightOption, true, 0);
        keys_->postKeyEvent(keycodes::rightOption, false, 0);
    }

    // Waits for `condition` while the process lives; false when it died or `seconds` passed.
    bool whileAlive(pid_t pid, const std::function<bool()>& condition, double seconds) {
        return testing::eventuallyEvery([&] { return processDead(pid) || condition(); }, seconds,
                                        std::chrono::milliseconds(20)) &&
               !processDead(pid);
    }

    void failure(int cycle, const KillPlan& plan, const std::string& check, const std::string& detail) {
        ++tally_.failures[check];
        const std::string line = "cycle " + std::to_string(cycle) + " (" + plan.describe() + "): " + check + ": " +
                                 detail;
        tally_.failureLines.push_back(line);
        std::printf("FAIL %s\n", line.c_str());
        cycleFailed_ = true;
    }

    void runCycle(int cycle) {
        const KillPlan plan = drawPlan(cycle);
        const Dictation dictation = dictationOfCycle(cycle);
        {
            std::lock_guard lock(dictationMutex_);
            current_ = dictation;
        }
        Server::Script script;
        script.steps.push_back(
            Step::delayedReply(Step::Trigger::onEnd, Server::sliceReply(2, 0, dictation.spoken, true), 0.3));
        recognizer_.setDefaultScript(script);
        counters_.reset();
        cycleFailed_ = false;
        const std::size_t monitorsBefore = testing::countOf(shortcutLog(), "\"monitor_started\"");
        const std::size_t evidenceBefore = committed_.evidence.size();
        const auto stderrFile = home_ / ("kestrova-stderr-" + std::to_string(cycle) + ".log");

        const auto launchedAt = SteadyClock::now();
        const auto startedAt = std::chrono::system_clock::now();
        testing::RunningKestrova app(home_, {}, environment(plan), stderrFile);
        const pid_t pid = app.pid();

        // Another process reads what is committed while the program runs; whatever it saw must survive the kill.
        {
            std::lock_guard lock(seenMutex_);
            seen_ = StoreSnapshot{};
        }
        std::atomic<bool> stop{false}, killedAtRandom{false}, killedAtEnd{false};
        auto snapshotNow = [&] {
            StoreSnapshot now = inspector_.read();
            std::lock_guard lock(seenMutex_);
            seen_.merge(now);
        };
        std::thread watcher([&] {
            while (!stop && !processDead(pid)) {
                snapshotNow();
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        std::thread killer;
        if (plan.kind == KillKind::random) {
            killer = std::thread([&] {
                const auto due = launchedAt + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(plan.seconds));
                while (!stop && SteadyClock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (stop || processDead(pid)) return;
                snapshotNow();
                killedAtRandom = true;
                ::kill(pid, SIGKILL);
            });
        }

        const bool whole = dictate(cycle, plan, app, dictation, monitorsBefore, evidenceBefore, startedAt);
        if (whole && !counters_.fired()) {
            wholeCycleSeconds_ = std::chrono::duration<double>(SteadyClock::now() - launchedAt).count();
        }
        // The end of the cycle's work: whatever still runs is killed now.
        stop = true;
        if (killer.joinable()) killer.join();
        if (!processDead(pid)) {
            snapshotNow();
            killedAtEnd = true;
            ::kill(pid, SIGKILL);
        }
        watcher.join();
        app.exitStatus(30);

        std::string killedBy;
        if (counters_.fired()) {
            killedBy = killKindNames[static_cast<int>(plan.kind)];
        } else if (killedAtRandom) {
            killedBy = "random";
        } else if (killedAtEnd) {
            killedBy = "end";
        }
        if (killedBy.empty() || app.terminatingSignal() != SIGKILL) {
            const auto status = app.exitStatus(0);
            failure(cycle, plan, "unexpected_exit",
                    status ? "exit status " + std::to_string(*status)
                           : "signal " + std::to_string(app.terminatingSignal().value_or(0)));
            killedBy = killedBy.empty() ? "unexpected" : killedBy;
        }
        ++tally_.kills[killedBy];
        for (int kind = 0; kind < crashtest::callKindCount; ++kind) {
            const std::uint64_t calls = counters_.calls(static_cast<CallKind>(kind));
            if (!counters_.fired()) mostCalls_[kind] = std::max(mostCalls_[kind], calls);
            // The calls of the last whole cycle bound the next draw (the first launch, which creates the stores,
            // makes more than the later ones).
            if (killedBy == "end" && whole) wholeCycleCalls_[kind] = calls;
        }

        // Failure lines of the learning and quality hooks: after a kill, the stores must open and work as before.
        std::ifstream errors(stderrFile);
        for (std::string line; std::getline(errors, line);) {
            if (line.find("[Kestrova Quality]") != std::string::npos) failure(cycle, plan, "error_lines", line);
        }

        {
            std::lock_guard lock(seenMutex_);
            committed_.merge(seen_);
        }
        if (inspector_.temporaryFileCount() > 0) ++tally_.killsLeavingTemporaryFiles;
        for (const CheckFailure& found : inspector_.checkAfterKill(committed_)) {
            failure(cycle, plan, found.check, found.detail);
        }
        ++tally_.cycles;
        std::printf("cycle %d: %s, killed by %s; terms %zu (active %zu), evidence %zu, sessions %zu, samples %zu%s\n",
                    cycle, plan.describe().c_str(), killedBy.c_str(), committed_.terms.size(),
                    committed_.activeTerms.size(), committed_.evidence.size(), committed_.sessions.size(),
                    committed_.samples.size(), cycleFailed_ ? "  FAILED" : "");
        std::fflush(stdout);
        if (cycleFailed_ && keptHomes_ < 3) keepHomeFor(cycle);
    }

    // One dictation with its correction. True when all of it ran (the text landed and the correction was learned).
    bool dictate(int cycle, const KillPlan& plan, testing::RunningKestrova& app, const Dictation& dictation,
                 std::size_t monitorsBefore, std::size_t evidenceBefore,
                 std::chrono::system_clock::time_point startedAt) {
        const pid_t pid = app.pid();
        const bool started = app.waitForLine("is running on");
        if (!started) {
            if (!processDead(pid)) failure(cycle, plan, "restart", "no \"is running\" line within 60 s");
            return false;
        }
        if (!whileAlive(pid, [&] { return testing::countOf(shortcutLog(), "\"monitor_started\"") > monitorsBefore; },
                        30)) {
            if (!processDead(pid)) failure(cycle, plan, "restart", "the shortcut monitor never started");
            return false;
        }
        editor_.reset(documentSentence, 7200);
        const std::size_t observations = testing::countOf(learningLog(), "\"observation_started\"");
        const std::size_t connections = recognizer_.connectionCount();
        const std::size_t sessions = testing::countOf(shortcutLog(), "\"voice_session_started\"");
        pressShortcut();
        if (!whileAlive(pid,
                        [&] {
                            return testing::countOf(shortcutLog(), "\"voice_session_started\"") > sessions &&
                                   recognizer_.connectionCount() > connections;
                        },
                        30)) {
            if (!processDead(pid)) failure(cycle, plan, "next_dictation", "the dictation did not start");
            return false;
        }
        if (std::system(("paplay -d " + sink_ + " " + speech_.string()).c_str()) != 0) {
            failure(cycle, plan, "next_dictation", "paplay failed");
            return false;
        }
        pressShortcut();
        bool learnedAlready = false;
        auto landed = [&] {
            const std::string text = editor_.text();
            learnedAlready = text.find(dictation.rewrittenWithCorrection()) != std::string::npos;
            return learnedAlready || text.find(dictation.rewritten) != std::string::npos;
        };
        if (!whileAlive(pid, landed, 20)) {
            if (!processDead(pid)) {
                failure(cycle, plan, "next_dictation",
                        "the text never reached the editor: " + editor_.text().substr(0, 80));
            }
            return false;
        }
        ++tally_.dictationsLanded;
        // The start-up sweep ran long before the text could land.
        for (const CheckFailure& found : inspector_.checkNoStaleTemporaryFiles(startedAt)) {
            failure(cycle, plan, found.check, found.detail);
        }

        if (learnedAlready) return true;
        // The user corrects the misheard word once the learning monitor has read the field as it was; it commits
        // the correction once it stays unchanged.
        if (!whileAlive(pid, [&] { return testing::countOf(learningLog(), "\"observation_started\"") > observations; },
                        10)) {
            if (!processDead(pid)) failure(cycle, plan, "learning", "the learning monitor never read the field");
            return false;
        }
        const std::size_t commits = testing::countOf(learningLog(), "\"candidate_committed\"");
        const std::string text = editor_.text();
        const std::size_t word = text.find(dictation.misheard, text.find(dictation.rewritten));
        editor_.select(text::toUTF16(text.substr(0, word)).size(), text::toUTF16(dictation.misheard).size());
        if (std::system(("xdotool type --delay 40 " + dictation.corrected).c_str()) != 0) {
            failure(cycle, plan, "learning", "xdotool type failed");
            return false;
        }
        if (!whileAlive(pid, [&] { return testing::countOf(learningLog(), "\"candidate_committed\"") > commits; },
                        15)) {
            if (!processDead(pid)) failure(cycle, plan, "learning", "the correction was never committed");
            return false;
        }
        auto evidenceSeen = [&] {
            std::lock_guard lock(seenMutex_);
            return seen_.evidence.size();
        };
        if (!whileAlive(pid, [&] { return evidenceSeen() > evidenceBefore; }, 15)) {
            if (!processDead(pid)) failure(cycle, plan, "learning", "no evidence row was written");
            return false;
        }
        ++tally_.correctionsLearned;
        // The sample's edit observation and the judge's review follow the evidence.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return !processDead(pid);
    }

    void keepHomeFor(int cycle) {
        const fs::path copy = fs::temp_directory_path() / ("kestrova-crash-home-cycle-" + std::to_string(cycle));
        std::error_code error;
        fs::remove_all(copy, error);
        fs::copy(home_.path(), copy, fs::copy_options::recursive, error);
        std::printf("  the home after cycle %d is kept in %s\n", cycle, copy.c_str());
        ++keptHomes_;
    }

    void printSummary() const {
        std::printf("\n%-28s %8s\n", "cycles", std::to_string(tally_.cycles).c_str());
        std::printf("%-28s %8d\n", "dictations landed", tally_.dictationsLanded);
        std::printf("%-28s %8d\n", "corrections learned", tally_.correctionsLearned);
        std::printf("%-28s %8zu\n", "terms seen committed", committed_.terms.size());
        std::printf("%-28s %8zu\n", "active terms seen", committed_.activeTerms.size());
        std::printf("%-28s %8zu\n", "evidence rows seen", committed_.evidence.size());
        std::printf("%-28s %8zu\n", "quality sessions seen", committed_.sessions.size());
        std::printf("%-28s %8zu\n", "samples seen", committed_.samples.size());
        std::printf("%-28s %8d\n", "kills leaving a temp file", tally_.killsLeavingTemporaryFiles);
        std::printf("\nmost calls seen in one run\n");
        for (int kind = 0; kind < crashtest::callKindCount; ++kind) {
            std::printf("  %-26s %8llu\n", crashtest::callKindNames[static_cast<std::size_t>(kind)],
                        static_cast<unsigned long long>(mostCalls_[kind]));
        }
        std::printf("\nkills by kind\n");
        for (const auto& [kind, count] : tally_.kills) std::printf("  %-26s %8d\n", kind.c_str(), count);
        std::printf("\nfailures by check\n");
        for (const char* check : {"restart", "next_dictation", "learning", "unexpected_exit", "lock",
                                  "database_integrity", "terms", "dictionary_terms", "evidence", "sessions",
                                  "correction_rules", "audit_events", "samples_decrypt", "samples_kept",
                                  "preferences", "unreadable_files", "temporary_files", "error_lines"}) {
            const auto found = tally_.failures.find(check);
            std::printf("  %-26s %8d\n", check, found == tally_.failures.end() ? 0 : found->second);
        }
        for (const auto& line : tally_.failureLines) std::printf("  %s\n", line.c_str());
    }

    Options options_;
    std::mt19937 random_;
    std::string sink_;
    testing::TemporaryDirectory home_;
    fs::path speech_;
    testing::FixtureEditor editor_;
    std::unique_ptr<XTestKeyEventPoster> keys_;
    SharedCounters counters_;
    crashtest::StoreInspector inspector_;
    Server recognizer_;
    testing::LoopbackChatCompletionServer model_;
    std::mutex dictationMutex_;
    Dictation current_;
    StoreSnapshot committed_;
    std::mutex seenMutex_;
    StoreSnapshot seen_; // what the running cycle's readings saw
    std::uint64_t mostCalls_[crashtest::callKindCount] = {};
    std::uint64_t wholeCycleCalls_[crashtest::callKindCount] = {};
    double wholeCycleSeconds_ = 15;
    bool cycleFailed_ = false;
    int keptHomes_ = 0;
    Tally tally_;
};

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const char* editorPID = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
    if (!editorPID || !sink) {
        std::fprintf(stderr, "store crash test: no desktop fixture (run it in scripts/desktop-fixture)\n");
        return 2;
    }
    CrashTest test(options, std::atoi(editorPID), sink);
    return test.run();
}
