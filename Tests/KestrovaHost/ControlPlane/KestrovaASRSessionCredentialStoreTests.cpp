/*
 * Exercises the credential store against an in-memory secret store: saving and loading a JSON
 * record, refusing damaged records, and reporting a write that fails. Each test shares one secret
 * store with the credential store, so it can read or plant the raw item without going through the
 * code under test. Raw access works because both sides use the same service and account constants.
 */
#include <gtest/gtest.h>

#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {
namespace {

constexpr const char* service = KestrovaASRSessionCredentialStore::keychainService;
constexpr const char* account = KestrovaASRSessionCredentialStore::keychainAccount;

// The fixed expiry is a whole second, so it survives the trip through JSON text and loaded
// credentials can equal the saved ones. Only the token differs between calls.
TencentCloudASRCredentials temporaryCredentials(const std::string& token) {
    return TencentCloudASRCredentials("app", "id", "key", token, KestrovaControlPlaneJSON::parseDate("2030-01-02T03:04:05Z"));
}

TEST(KestrovaASRSessionCredentialStoreTests, SavesOneItemAsJSONWithWholeSecondDates) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    KestrovaASRSessionCredentialStore store(secrets);
    EXPECT_FALSE(store.load());

    // The second save must replace the first under the same service and account; the item read
    // below therefore carries "second".
    store.save(temporaryCredentials("first"));
    store.save(temporaryCredentials("second"));

    auto item = secrets->read(service, account);
    ASSERT_EQ(item.status, secretStatus::success);
    // Comparing parsed JSON rather than text keeps key order and spacing out of the test, while
    // the date must still match character for character.
    EXPECT_EQ(*json::parse(*item.data), nlohmann::json({{"appID", "app"},
                                                         {"secretID", "id"},
                                                         {"secretKey", "key"},
                                                         {"token", "second"},
                                                         {"expiresAt", "2030-01-02T03:04:05Z"}}));
    EXPECT_EQ(store.load(), temporaryCredentials("second"));

    store.remove();
    EXPECT_FALSE(store.load());
    store.remove(); // a missing item is no failure
}

TEST(KestrovaASRSessionCredentialStoreTests, UnreadableItemsLoadAsNothing) {
    struct Case {
        const char* name;
        const char* data;
        // False means load() returns an empty optional; an exception would fail the test too.
        bool loads;
    };
    // An empty token and an absent expiry are both acceptable. The "missing key" row also has no
    // expiry, so what makes it fail is the absent secretKey.
    const Case cases[] = {
        {"fractional expiry", R"({"appID":"a","secretID":"b","secretKey":"c","token":"d","expiresAt":"2030-01-02T03:04:05.5Z"})", true},
        {"no expiry", R"({"appID":"a","secretID":"b","secretKey":"c","token":""})", true},
        {"not JSON", "garbage", false},
        {"missing key", R"({"appID":"a","secretID":"b","token":"d"})", false},
        {"bad date", R"({"appID":"a","secretID":"b","secretKey":"c","token":"d","expiresAt":"soon"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto secrets = std::make_shared<InMemorySecretStore>();
        secrets->write(service, account, c.data);
        EXPECT_EQ(KestrovaASRSessionCredentialStore(secrets).load().has_value(), c.loads);
    }
}

TEST(KestrovaASRSessionCredentialStoreTests, AFailedSaveKeepsTheCredentialsStoredBefore) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    KestrovaASRSessionCredentialStore store(secrets);
    store.save(temporaryCredentials("kept"));
    // Writes start failing only after "kept" is stored, so there is something for the second save
    // to damage.
    secrets->failWrites(-25291);
    try {
        store.save(temporaryCredentials("lost"));
        ADD_FAILURE() << "saved";
    } catch (const KestrovaASRSessionError& error) {
        // The status given to failWrites must come back unchanged inside the error.
        EXPECT_EQ(error, KestrovaASRSessionError::keychainFailure(-25291));
        EXPECT_EQ(error.errorDescription(), "无法安全保存语音服务的临时凭据。");
    }
    EXPECT_EQ(store.load(), temporaryCredentials("kept"));
}

} // namespace
} // namespace kestrova
