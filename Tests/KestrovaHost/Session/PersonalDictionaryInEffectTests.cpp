// The personal dictionary in effect: read only on its queue, the newest read kept, a failed read keeping the one
// before.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "KestrovaHost/Session/PersonalDictionaryInEffect.h"

namespace kestrova::testing {
namespace {

// A dictionary with a single term, so the phrase alone tells which read produced it.
VoicePersonalDictionary dictionaryOf(const std::string& phrase) {
    return VoicePersonalDictionary({VoicePersonalDictionaryTerm(phrase, 8, std::string("手动添加"))}, {});
}

// An empty dictionary gives nullopt, because front() on an empty container is undefined; a
// comparison with an expected phrase then simply fails.
std::optional<std::string> firstPhrase(const VoicePersonalDictionary& dictionary) {
    if (dictionary.terms().empty()) return std::nullopt;
    return dictionary.terms().front().phrase();
}

// Runs `context` on this thread (the test's "main thread") until `done` or a generous real-time limit.
bool runUntil(boost::asio::io_context& context, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        // A context that ran out of work stays stopped, and run_for would return at once without
        // running handlers posted since, so each slice starts with a restart.
        context.restart();
        context.run_for(std::chrono::milliseconds(5));
    }
    // Asked once more, so a condition met during the last slice counts even if the limit has
    // passed.
    return done();
}

TEST(PersonalDictionaryInEffect, ReadsOnItsQueueWhileTheMainThreadKeepsTurning) {
    auto queue = std::make_shared<SerialQueue>("test.PersonalDictionary");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::thread::id> readers;
    PersonalDictionaryInEffect inEffect(queue, [&] {
        {
            // The lock covers only the push and is given up before the wait below; the read may be
            // held for long.
            std::lock_guard lock(mutex);
            readers.push_back(std::this_thread::get_id());
        }
        released.wait(); // a disk that does not answer
        return dictionaryOf("Kestrova");
    });
    // Constructing the object reads nothing: until a read completes, the latest dictionary is
    // empty.
    EXPECT_FALSE(inEffect.hasRead());
    EXPECT_TRUE(inEffect.latest().terms().empty());

    boost::asio::io_context context;
    std::optional<VoicePersonalDictionary> answer;
    // The lambda captures nothing and takes pointers as parameters: a coroutine keeps its
    // parameters in its own frame, whereas captures would stay in the lambda object.
    auto awaitRead = [](PersonalDictionaryInEffect* source, std::optional<VoicePersonalDictionary>* out) -> Task<void> {
        Task<VoicePersonalDictionary> reading = source->read();
        *out = co_await std::move(reading);
    };
    spawnTask(context, awaitRead(&inEffect, &answer));
    int turns = 0;
    // Declared before it is assigned, since the lambda posts itself again by reference. Turns 1 to
    // 49 repost and turn 50 does not, so the count stops at 50.
    std::function<void()> tick;
    tick = [&] {
        if (++turns < 50) boost::asio::post(context, tick);
    };
    boost::asio::post(context, tick);
    // While the read is held the main thread goes on with other work.
    ASSERT_TRUE(runUntil(context, [&] { return turns >= 50; }));
    EXPECT_FALSE(answer);
    EXPECT_FALSE(inEffect.hasRead());

    release.set_value();
    ASSERT_TRUE(runUntil(context, [&] { return answer.has_value(); }));
    EXPECT_EQ(firstPhrase(*answer), std::optional<std::string>("Kestrova"));
    EXPECT_EQ(firstPhrase(inEffect.latest()), std::optional<std::string>("Kestrova")) << "in effect once read";
    std::lock_guard lock(mutex);
    // One call to read() ran the reader exactly once.
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_NE(readers[0], std::this_thread::get_id());
}

TEST(PersonalDictionaryInEffect, AReadAskedAfterAWriteEndsUpInEffect) {
    // A read that began before the settings page wrote answers with the old file; the read asked after the write
    // must not be overtaken by it.
    auto queue = std::make_shared<SerialQueue>("test.PersonalDictionary");
    std::mutex mutex;
    std::string file = "before";
    std::promise<void> firstReadStarted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int reads = 0;
    PersonalDictionaryInEffect inEffect(queue, [&] {
        std::string contents;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            contents = file;
            // Increments first, then compares: the first read gets 1 and true, the second 2 and
            // false. Only the first may set the promise, as setting it twice throws.
            first = ++reads == 1;
        }
        if (first) {
            firstReadStarted.set_value();
            released.wait();
        }
        return dictionaryOf(contents);
    });
    inEffect.refresh();
    // The promise is set after the contents were copied, so from here the first read is certain to
    // answer "before". Without this wait it could pick up "after" and the test would prove
    // nothing.
    firstReadStarted.get_future().wait();
    {
        std::lock_guard lock(mutex);
        file = "after";
    }
    inEffect.refresh();
    // The release has to come before the wait for idle, which could not end while the first read
    // is held.
    release.set_value();
    queue->waitUntilIdle();
    EXPECT_EQ(firstPhrase(inEffect.latest()), std::optional<std::string>("after"));
}

TEST(PersonalDictionaryInEffect, AFailedReadKeepsTheDictionaryBefore) {
    auto queue = std::make_shared<SerialQueue>("test.PersonalDictionary");
    bool fail = false;
    PersonalDictionaryInEffect inEffect(queue, [&] {
        if (fail) throw std::runtime_error("the dictionary could not be read");
        return dictionaryOf("Kestrova");
    });
    inEffect.refresh();
    queue->waitUntilIdle();
    // A plain bool shared with the reader, so it changes only while the queue is idle.
    fail = true;
    inEffect.refresh();
    queue->waitUntilIdle();
    EXPECT_EQ(firstPhrase(inEffect.latest()), std::optional<std::string>("Kestrova"));

    boost::asio::io_context context;
    bool threw = false;
    // Set on success and on failure alike, so the loop ends either way and threw tells which it
    // was.
    bool finished = false;
    auto awaitRead = [](PersonalDictionaryInEffect* source, bool* failed, bool* ended) -> Task<void> {
        try {
            Task<VoicePersonalDictionary> reading = source->read();
            (void)co_await std::move(reading);
        } catch (const std::runtime_error&) {
            *failed = true;
        }
        *ended = true;
    };
    spawnTask(context, awaitRead(&inEffect, &threw, &finished));
    ASSERT_TRUE(runUntil(context, [&] { return finished; }));
    EXPECT_TRUE(threw) << "whoever waits for a read learns that it failed";
    EXPECT_EQ(firstPhrase(inEffect.latest()), std::optional<std::string>("Kestrova"));
}

} // namespace
} // namespace kestrova::testing
