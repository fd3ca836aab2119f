/*
 * Covers how the token provider reads its token from a secret store, trims it and remembers it
 * between calls. An unforced request may answer from the remembered token, while a forced one
 * reads the store again. The tests change the stored item behind the provider to tell the two
 * apart.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "Support/AwaitableRunner.h"

namespace kestrova {
namespace {

using testing::runAwaitable;

// Runs the asynchronous request to its result, so the tests can compare plain optionals.
std::optional<std::string> tokenOf(const KestrovaControlPlaneTokenProvider& provider, bool forceRefresh) {
    return runAwaitable(provider.accessToken(forceRefresh));
}

TEST(KestrovaControlPlaneTokenProviderTests, TokenComesFromItsOwnSecretItem) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    const auto configuration = KestrovaControlPlaneConfiguration{*URL::parse("https://cp.example.com")};
    KestrovaControlPlaneTokenProvider provider(configuration, secrets);
    EXPECT_EQ(provider.configuration(), configuration);

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"plain", "tok-1", "tok-1"},
        {"trimmed", "  tok-2\n", "tok-2"},
        {"blank", " \n ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one secret store, so each starts by clearing what the row before it
        // wrote.
        secrets->remove(KestrovaControlPlaneTokenProvider::keychainService,
                        KestrovaControlPlaneTokenProvider::keychainAccount);
        if (c.stored) {
            secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                           KestrovaControlPlaneTokenProvider::keychainAccount, *c.stored);
        }
        // Forcing is needed because the provider is shared too and could answer with an earlier
        // row's token. The blank row also shows that "tok-2" is not used as a fallback.
        EXPECT_EQ(tokenOf(provider, true), c.expected);
    }
}

TEST(KestrovaControlPlaneTokenProviderTests, KeepsTheCurrentTokenUntilForcedToRefresh) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    auto store = [&](const std::string& token) {
        secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                       KestrovaControlPlaneTokenProvider::keychainAccount, token);
    };
    // No configuration is given, yet tokens are still served from the secret store.
    KestrovaControlPlaneTokenProvider provider(std::nullopt, secrets);
    store("first");
    EXPECT_EQ(tokenOf(provider, false), "first");
    store("second");
    // The store already holds "second", so this answer can only come from memory.
    EXPECT_EQ(tokenOf(provider, false), "first");
    EXPECT_EQ(tokenOf(provider, true), "second");
    // The forced read must also replace the remembered token, or this call would return "first"
    // again.
    EXPECT_EQ(tokenOf(provider, false), "second");
    EXPECT_FALSE(provider.configuration().has_value());
}

} // namespace
} // namespace kestrova
