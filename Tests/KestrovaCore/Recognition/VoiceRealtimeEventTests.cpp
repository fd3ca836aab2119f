/*
 * What is tested here describes a realtime recognition connection: failure kinds with their raw
 * texts and interface strings, events compared by case and payload, and a lifecycle that decides
 * which callbacks still count. The lifecycle goes from idle through connecting to ready, and each
 * begin hands out a new generation number. Callbacks pass that number back, and one from an older
 * connection gets no result and changes nothing. A reported failure returns the lifecycle to idle,
 * after which further reports for the same connection yield nothing.
 */
#include <gtest/gtest.h>

#include <optional>

#include "KestrovaCore/Recognition/VoiceASRConnectionLifecycle.h"
#include "KestrovaCore/Recognition/VoiceRealtimeEvent.h"
#include "KestrovaCore/Recognition/VoiceRealtimeTransportFailure.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {
namespace {

using Failure = VoiceRealtimeTransportFailure;
using Phase = VoiceASRConnectionLifecycle::Phase;

TEST(VoiceRealtimeTransportFailure, RawValuesKeysAndTexts) {
    struct Case {
        Failure failure;
        const char* raw;
        VoiceInterfaceStringKey key;
        const char* english;
    };
    // Each kind is checked from value to raw text and back, and through its string key to the
    // English text, so a swapped pair in either mapping shows up under its own row.
    const Case cases[] = {
        {Failure::nameResolutionUnavailable, "name_resolution_unavailable",
         VoiceInterfaceStringKey::statusASRNameResolutionUnavailable,
         "Your network can't resolve the voice service. Check DNS or switch networks, then reconnect."},
        {Failure::connectionTimedOut, "connection_timed_out", VoiceInterfaceStringKey::statusASRConnectionTimedOut,
         "Voice service timed out. Reconnect, then try speaking again."},
        {Failure::connectionUnavailable, "connection_unavailable",
         VoiceInterfaceStringKey::statusASRConnectionUnavailable,
         "Couldn't connect to the voice service. Check your network and reconnect."},
        {Failure::connectionLost, "connection_lost", VoiceInterfaceStringKey::statusASRConnectionLost,
         "The voice connection was interrupted. Reconnect, then try speaking again."},
        {Failure::serviceUnavailable, "service_unavailable", VoiceInterfaceStringKey::statusASRServiceUnavailable,
         "The voice service is temporarily unavailable. Try again shortly."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.failure), c.raw);
        EXPECT_EQ(fromRawValue<Failure>(c.raw), c.failure);
        EXPECT_EQ(interfaceStringKey(c.failure), c.key);
        EXPECT_EQ(VoiceInterfaceStrings::text(interfaceStringKey(c.failure), VoiceInterfaceLanguage::english),
                  c.english);
    }
    // Lookup is exact: a capital letter, a space in place of the underscore or an empty text
    // yields no value rather than the nearest kind.
    for (const char* unknown : {"Connection_lost", "CONNECTION_LOST", "", "connection lost"}) {
        EXPECT_EQ(fromRawValue<Failure>(unknown), std::nullopt) << unknown;
    }
}

TEST(VoiceRealtimeEvent, EqualityComparesCaseAndEveryPayload) {
    using Event = VoiceRealtimeEvent;
    EXPECT_EQ(Event::partialTranscript("a", true), Event::partialTranscript("a", true));
    EXPECT_NE(Event::partialTranscript("a", true), Event::partialTranscript("a", false));
    // The case is part of the comparison: a final transcript differs from an unstable partial one
    // although both carry the same text.
    EXPECT_NE(Event::partialTranscript("a", false), Event::finalTranscript("a"));
    EXPECT_NE(Event::partialTranslation("a", "b"), Event::finalTranslation("a", "b"));
    EXPECT_NE(Event::partialTranslation("a", "b"), Event::partialTranslation("a", "c"));
    EXPECT_NE(Event::sessionStarted(), Event::sessionEnded());
    EXPECT_EQ(Event::audioLevelUpdated(0.25), Event::audioLevelUpdated(0.25));
    EXPECT_NE(Event::audioLevelUpdated(0.25), Event::audioLevelUpdated(0.5));
    EXPECT_NE(Event::transportFailed(Failure::connectionLost), Event::transportFailed(Failure::connectionTimedOut));
    EXPECT_NE(Event::latencyUpdated(5), Event::latencyUpdated(6));
    EXPECT_NE(Event::failed("x"), Event::failed("y"));
    // as returns a pointer to the payload, or null when the event holds another case. The event is
    // a temporary that dies at the end of the full expression, so the pointer is used on the spot
    // and not stored.
    ASSERT_NE(Event::partialTranscript("t", true).as<Event::PartialTranscript>(), nullptr);
    EXPECT_TRUE(Event::partialTranscript("t", true).as<Event::PartialTranscript>()->isStable);
    EXPECT_EQ(Event::sessionEnded().as<Event::PartialTranscript>(), nullptr);
}

TEST(VoiceASRConnectionLifecycle, StartsIdleAndNumbersConnections) {
    VoiceASRConnectionLifecycle lifecycle;
    EXPECT_EQ(lifecycle.phase(), Phase::idle);
    // Generation 0 stands for the time before the first connection; begin raises the number and
    // returns it, so the first connection is 1.
    EXPECT_EQ(lifecycle.generation(), 0);
    EXPECT_EQ(lifecycle.begin(), 1);
    EXPECT_EQ(lifecycle.phase(), Phase::connecting);
    EXPECT_TRUE(lifecycle.markReady(1));
    EXPECT_EQ(lifecycle.begin(), 2);  // a begin while ready abandons the older connection
    EXPECT_EQ(lifecycle.phase(), Phase::connecting);
}

TEST(VoiceASRConnectionLifecycle, FailuresOfTheCurrentConnection) {
    struct Case {
        const char* name;
        bool ready;
        bool timeout;
        std::optional<bool> nameResolves;
        std::optional<Failure> expected;
        Phase phaseAfter;
    };
    // The probe result matters for timeouts alone: a definite false blames name resolution, while
    // true and no answer both give a plain timeout. A timeout that fires once the connection is
    // ready is ignored and leaves it ready, whereas a transport error at that point means a lost
    // connection. The same error before ready means that none was made.
    const Case cases[] = {
        {"timeout, name does not resolve", false, true, false, Failure::nameResolutionUnavailable, Phase::idle},
        {"timeout, name resolves", false, true, true, Failure::connectionTimedOut, Phase::idle},
        {"timeout, probe silent", false, true, std::nullopt, Failure::connectionTimedOut, Phase::idle},
        {"timeout after ready", true, true, false, std::nullopt, Phase::ready},
        {"error while connecting", false, false, std::nullopt, Failure::connectionUnavailable, Phase::idle},
        {"error after ready", true, false, std::nullopt, Failure::connectionLost, Phase::idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceASRConnectionLifecycle lifecycle;
        const auto generation = lifecycle.begin();
        if (c.ready) {
            ASSERT_TRUE(lifecycle.markReady(generation));
        }
        // Each row makes just one of the two calls, because a reported failure returns the
        // lifecycle to idle and a further call would yield nothing.
        const auto failure = c.timeout ? lifecycle.timeoutFailure(generation, c.nameResolves)
                                       : lifecycle.transportFailure(generation);
        EXPECT_EQ(failure, c.expected);
        EXPECT_EQ(lifecycle.phase(), c.phaseAfter);
        // A failure leaves the number alone; it moves on with the next begin.
        EXPECT_EQ(lifecycle.generation(), generation);
    }
}

TEST(VoiceASRConnectionLifecycle, EachConnectionReportsAtMostOneFailure) {
    VoiceASRConnectionLifecycle lifecycle;
    const auto generation = lifecycle.begin();
    EXPECT_EQ(lifecycle.transportFailure(generation), Failure::connectionUnavailable);
    // The generation still matches in these calls, so what silences them is the failure already
    // reported and not a stale number.
    EXPECT_EQ(lifecycle.transportFailure(generation), std::nullopt);
    EXPECT_EQ(lifecycle.timeoutFailure(generation, false), std::nullopt);
    EXPECT_FALSE(lifecycle.markReady(generation));  // a socket that opens after the error stays ignored
    EXPECT_EQ(lifecycle.phase(), Phase::idle);

    // A new begin makes readiness count again. The second markReady returns false because the
    // connection has already left the connecting phase, and it stays ready.
    const auto next = lifecycle.begin();
    EXPECT_TRUE(lifecycle.markReady(next));
    EXPECT_FALSE(lifecycle.markReady(next));
    EXPECT_EQ(lifecycle.phase(), Phase::ready);
}

TEST(VoiceASRConnectionLifecycle, StaleCallbacksChangeNothing) {
    VoiceASRConnectionLifecycle lifecycle;
    const auto previous = lifecycle.begin();
    // The returned number is not needed; the call is here to make the previous one stale.
    lifecycle.begin();
    // A copy taken before the stale calls lets a single comparison show that the four of them left
    // no trace.
    const auto before = lifecycle;
    EXPECT_FALSE(lifecycle.markReady(previous));
    EXPECT_EQ(lifecycle.timeoutFailure(previous, false), std::nullopt);
    EXPECT_EQ(lifecycle.transportFailure(previous), std::nullopt);
    lifecycle.reset(previous);
    EXPECT_EQ(lifecycle, before);
    EXPECT_EQ(lifecycle.phase(), Phase::connecting);

    // Without a number, reset applies to whichever connection is current; with one, the number has
    // to match. The generation survives the reset, so a late callback of the dropped connection
    // cannot pass for one of the next, which gets a new number.
    lifecycle.reset(std::nullopt);
    EXPECT_EQ(lifecycle.phase(), Phase::idle);
    EXPECT_EQ(lifecycle.generation(), before.generation());

    const auto current = lifecycle.begin();
    EXPECT_TRUE(lifecycle.markReady(current));
    lifecycle.reset(current);
    EXPECT_EQ(lifecycle.phase(), Phase::idle);
}

} // namespace
} // namespace kestrova
