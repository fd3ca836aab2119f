/*
 * The tests settle where the rewrite provider's settings and key come from and how the active
 * provider is switched. A key in the environment is taken first, then the user's file, then the
 * copy in the resources and last a built-in default; an unusable user file or a refused base URL
 * fails the load instead of passing it on. Switching writes a provider set to the user's file,
 * which later loads then prefer to the resource copy. Real files in a temporary folder are used,
 * since permissions and replacement under a second process cannot be shown in memory.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Store = DeepSeekCredentialStore;

// Gives each test its own pair of paths. Neither file exists until write is called, which is how a
// test says that a source is absent.
struct ProviderFiles {
    // Has to stay the first member: members are initialised in order of declaration, and both
    // paths below are built from it.
    testing::TemporaryDirectory folder;
    fs::path user = folder / "support/Kestrova/DeepSeek.json";
    fs::path bundled = folder / "resources/KestrovaEmbeddedConfig/DeepSeek.json";

    // Both paths lie several levels below the temporary directory, so the folders in between are
    // created first.
    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        filesystem::writeFileAtomically(file, text);
    }
    // The environment is handed over explicitly and is empty by default, so variables set on the
    // machine do not reach the result.
    DeepSeekFinalRewriteConfiguration load(const Environment& environment = {}) {
        return Store::loadConfiguration(environment, user, bundled);
    }
};

// Two complete entries under an active id that names neither of them, so a load has to choose by
// itself.
const char* const kimiAndHunyuan = R"({"activeProvider":"missing","providers":{
    "tokenhub_kimi":{"apiKey":"k-kimi","baseURL":"https://hub.test/v1"},
    "tokenhub_hunyuan_mt2":{"apiKey":"k-hy","baseURL":"https://hub.test/v1"}}})";

TEST(DeepSeekCredentialStore, PrecedenceOfEnvironmentFilesAndDefault) {
    struct Case {
        const char* name;
        Environment environment;
        std::optional<std::string> user;
        std::optional<std::string> bundled;
        std::string id;
        std::string key;
        std::string host;
    };
    // The key is stored with a blank on either side and a line break; the expected "k-hub" shows
    // that loading trims it.
    const std::string set = R"({"activeProvider":"tokenhub_deepseek_v4_flash","providers":{
        "deepseek":{"apiKey":"k-ds"},
        "tokenhub_deepseek_v4_flash":{"apiKey":" k-hub \n","baseURL":"https://hub.test/v1"}}})";
    // In the first row the key comes from the environment and the host is the default, not the one
    // in the files, so sources are not mixed. A broken user file does no harm in the second row
    // because the environment key settles the matter before the file counts. The older form with a
    // single top-level apiKey stands for the provider "deepseek" and still hides the resource set.
    // With an active id that matches nothing, "tokenhub_hunyuan_mt2" sorts before "tokenhub_kimi"
    // and is taken.
    const Case cases[] = {
        {"environment key wins over files", {{"KESTROVA_REWRITE_API_KEY", " k-env "}}, set, set, "custom", "k-env",
         "api.deepseek.com"},
        {"environment hides even a broken user file",
         {{"KESTROVA_REWRITE_API_KEY", "k-env"}, {"KESTROVA_REWRITE_PROVIDER", " mine "}}, "{broken", std::nullopt,
         "mine", "k-env", "api.deepseek.com"},
        {"blank environment key leaves it to the files", {{"KESTROVA_REWRITE_API_KEY", " \n"}}, set, std::nullopt,
         "tokenhub_deepseek_v4_flash", "k-hub", "hub.test"},
        {"resource copy when no user file", {}, std::nullopt, set, "tokenhub_deepseek_v4_flash", "k-hub", "hub.test"},
        {"built-in default last", {{"KESTROVA_DEEPSEEK_API_KEY", "k-default"}}, std::nullopt, std::nullopt, "deepseek",
         "k-default", "api.deepseek.com"},
        {"older single-key user file beats the resource set", {}, R"({"apiKey":"k-old"})", set, "deepseek", "k-old",
         "api.deepseek.com"},
        {"active id missing: smallest id", {}, kimiAndHunyuan, std::nullopt, "tokenhub_hunyuan_mt2", "k-hy",
         "hub.test"},
        {"loopback http base is allowed", {},
         R"({"providers":{"local":{"apiKey":"k","baseURL":"http://127.0.0.1:9/v1"}}})", std::nullopt, "local", "k",
         "127.0.0.1"},
    };
    for (const auto& c : cases) {
        ProviderFiles files;
        if (c.user) files.write(files.user, *c.user);
        if (c.bundled) files.write(files.bundled, *c.bundled);
        const auto configuration = files.load(c.environment);
        EXPECT_EQ(configuration.providerID, c.id) << c.name;
        EXPECT_EQ(configuration.credentials.apiKey(), c.key) << c.name;
        EXPECT_EQ(configuration.baseURL.host(), c.host) << c.name;
    }
}

TEST(DeepSeekCredentialStore, UnusableUserFilesFailTheLoadWithoutConsultingTheResourceCopy) {
    // A usable resource copy stands by in each round, so a load that passed over the bad user file
    // would succeed and fail the test.
    const std::string goodSet = R"({"providers":{"deepseek":{"apiKey":"k"}}})";
    // An empty provider set is as unusable as broken JSON, and one value of the wrong type, such
    // as a timeout written as text, fails the whole file. Plain http is refused for another
    // machine, while the precedence table accepts it for 127.0.0.1.
    const struct {
        const char* name;
        std::string user;
    } cases[] = {
        {"not json", "{broken"},
        {"empty providers and no apiKey", R"({"providers":{}})"},
        {"entry without apiKey", R"({"providers":{"deepseek":{"model":"m"}}})"},
        {"wrong type", R"({"providers":{"deepseek":{"apiKey":"k","timeoutSeconds":"5"}}})"},
        {"plain http to another machine", R"({"providers":{"x":{"apiKey":"k","baseURL":"http://hub.test/v1"}}})"},
        {"base URL that is no URL", R"({"providers":{"x":{"apiKey":"k","baseURL":""}}})"},
    };
    for (const auto& c : cases) {
        ProviderFiles files;
        files.write(files.user, c.user);
        files.write(files.bundled, goodSet);
        EXPECT_ANY_THROW(files.load()) << c.name;
    }
}

TEST(DeepSeekCredentialStore, AFolderInPlaceOfTheUserFileIsAReadError) {
    ProviderFiles files;
    // Makes the file's own path a folder. Something exists there, so it does not pass for a
    // missing file, yet it cannot be read; the load and the menu both report this instead of
    // falling back.
    fs::create_directories(files.user);
    EXPECT_THROW(files.load(), std::system_error);
    EXPECT_THROW(Store::availableProviderOptions(files.user, files.bundled), std::system_error);
}

TEST(DeepSeekCredentialStore, EnvironmentValuesParseStrictly) {
    struct Case {
        const char* name;
        Environment extra;
        double timeout;
        std::int64_t tokens;
        DeepSeekThinkingMode thinking;
        std::optional<double> fixedTemperature;
        std::string host;
    };
    // Numbers that do not parse give the defaults, 5 seconds and 2048 tokens, without an error.
    // The timeout is not trimmed, so " 30" gives 5, while the mode " enabled " and the base URL
    // are. Token counts take a leading plus but no decimal point and nothing beyond 64 bits; 100
    // lies below the floor and yields 2048. With the model qwen3, "on" changes the thinking mode
    // to omitted, whereas "YES" leaves it disabled.
    const Case cases[] = {
        {"nothing else", {}, 5, 2048, DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"leading blank timeout", {{"KESTROVA_REWRITE_TIMEOUT_SECONDS", " 30"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"timeout", {{"KESTROVA_REWRITE_TIMEOUT_SECONDS", "12.5"}}, 12.5, 2048, DeepSeekThinkingMode::disabled,
         std::nullopt, "api.deepseek.com"},
        {"infinite timeout is no number", {{"KESTROVA_REWRITE_TIMEOUT_SECONDS", "inf"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"tokens below the floor", {{"KESTROVA_REWRITE_MAX_OUTPUT_TOKENS", "100"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"tokens", {{"KESTROVA_REWRITE_MAX_OUTPUT_TOKENS", "+4096"}}, 5, 4096, DeepSeekThinkingMode::disabled,
         std::nullopt, "api.deepseek.com"},
        {"tokens with a point", {{"KESTROVA_REWRITE_MAX_OUTPUT_TOKENS", "4096.0"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"tokens beyond 64 bits", {{"KESTROVA_REWRITE_MAX_OUTPUT_TOKENS", "99999999999999999999"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"support YES", {{"KESTROVA_REWRITE_MODEL", "qwen3"}, {"KESTROVA_REWRITE_SUPPORTS_THINKING", "YES"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"support on", {{"KESTROVA_REWRITE_MODEL", "qwen3"}, {"KESTROVA_REWRITE_SUPPORTS_THINKING", "on"}}, 5, 2048,
         DeepSeekThinkingMode::omitted, std::nullopt, "api.deepseek.com"},
        {"mode text", {{"KESTROVA_REWRITE_THINKING_MODE", " enabled "}}, 5, 2048, DeepSeekThinkingMode::enabled,
         std::nullopt, "api.deepseek.com"},
        {"fixed temperature", {{"KESTROVA_REWRITE_FIXED_TEMPERATURE", "0.7"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, 0.7, "api.deepseek.com"},
        {"empty base URL", {{"KESTROVA_REWRITE_BASE_URL", ""}}, 5, 2048, DeepSeekThinkingMode::disabled,
         std::nullopt, "api.deepseek.com"},
        {"base URL", {{"KESTROVA_REWRITE_BASE_URL", " https://llm.test/v1 "}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "llm.test"},
        {"blank base URL counts as none", {{"KESTROVA_REWRITE_BASE_URL", " \n"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "api.deepseek.com"},
        {"plain http to this machine", {{"KESTROVA_REWRITE_BASE_URL", "http://127.0.0.1:8080/v1"}}, 5, 2048,
         DeepSeekThinkingMode::disabled, std::nullopt, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        Environment environment = c.extra;
        // The key is what makes the environment count as a source at all; the rows vary the other
        // variables around it.
        environment["KESTROVA_REWRITE_API_KEY"] = "k";
        const auto configuration = Store::environmentConfiguration(environment);
        // Ends the test when there is no configuration, since the lines below dereference it.
        ASSERT_TRUE(configuration) << c.name;
        EXPECT_EQ(configuration->timeoutSeconds, c.timeout) << c.name;
        EXPECT_EQ(configuration->maxOutputTokens, c.tokens) << c.name;
        EXPECT_EQ(configuration->thinkingMode, c.thinking) << c.name;
        EXPECT_EQ(configuration->fixedTemperature, c.fixedTemperature) << c.name;
        EXPECT_EQ(configuration->baseURL.host(), c.host) << c.name;
    }
}

// A custom key goes only to the URL it was configured with: a base URL that is refused stops the load (and with it
// every request) with an error naming the variable, instead of sending the key to the default provider.
TEST(DeepSeekCredentialStore, ARefusedEnvironmentBaseURLIsAnErrorNotTheDefaultProvider) {
    // One address for each way to fail: http to a named host, http to a private address that is
    // not loopback, another scheme, no scheme, no URL at all, and https without a host.
    const char* const refused[] = {"http://llm.test/v1", "http://192.168.1.20:8080/v1", "ftp://llm.test/v1",
                                   "llm.test/v1", "not a url", "https://"};
    ProviderFiles files;
    // The user file holds usable providers, so a load that dropped the bad address and moved on to
    // the files would return one of them and be reported below.
    files.write(files.user, kimiAndHunyuan);
    for (const char* baseURL : refused) {
        const Environment environment{{"KESTROVA_REWRITE_API_KEY", "sk-custom"},
                                      {"KESTROVA_REWRITE_BASE_URL", baseURL}};
        // The refusal is checked both where the environment is read directly and through the full
        // load, so an error swallowed on the way would show.
        for (const bool throughTheStore : {false, true}) {
            // Caught by hand because the message is inspected: it has to name the variable without
            // repeating the key. An exception of another type passes this handler and is reported
            // by the test framework as a failure.
            try {
                const auto configuration = throughTheStore ? files.load(environment)
                                                           : *Store::environmentConfiguration(environment);
                ADD_FAILURE() << baseURL << " was used, the key would go to " << configuration.baseURL.host();
            } catch (const DeepSeekRewriteBaseURLError& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find("KESTROVA_REWRITE_BASE_URL"), std::string::npos) << baseURL;
                EXPECT_EQ(message.find("sk-custom"), std::string::npos) << baseURL;
            }
        }
    }
}

TEST(DeepSeekCredentialStore, NamedProviderAndMenu) {
    ProviderFiles files;
    // With neither file present the menu still offers the built-in provider.
    EXPECT_EQ(Store::availableProviderOptions(files.user, files.bundled).options,
              (std::vector<DeepSeekProviderOption>{{"deepseek", "deepseek-v4-flash", "DeepSeek (DeepSeek)"}}));
    try {
        // The menu lists "deepseek" at this point, but a load by id looks in the stored sets, and
        // there are none yet; hence code 2.
        Store::loadConfiguration(std::string("deepseek"), files.user, files.bundled);
        FAIL() << "no stored set";
    } catch (const DeepSeekCredentialStoreError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(error.localizedDescription(), "未找到 provider 配置：deepseek");
    }

    // A user file in the older form does not hide the resource copy's set here.
    files.write(files.user, R"({"apiKey":"k-old"})");
    files.write(files.bundled, kimiAndHunyuan);
    const auto menu = Store::availableProviderOptions(files.user, files.bundled);
    // The active id "missing" matches no entry. The menu then selects its first option,
    // tokenhub_kimi, whereas a load without an id takes the smallest one, tokenhub_hunyuan_mt2.
    EXPECT_EQ(menu.selectedProviderID, "tokenhub_kimi");
    ASSERT_EQ(menu.options.size(), 2u);
    EXPECT_EQ(menu.options[0], (DeepSeekProviderOption{"tokenhub_kimi", "kimi-k2.7-code-highspeed",
                                                       "Kimi (TokenHub)"}));
    EXPECT_EQ(menu.options[1].id, "tokenhub_hunyuan_mt2");
    const auto kimi = Store::loadConfiguration(std::string("tokenhub_kimi"), files.user, files.bundled);
    EXPECT_EQ(kimi.credentials.apiKey(), "k-kimi");
    // The stored entry names no timeout, so 20 is filled in for this provider, against 5 in the
    // environment's defaults.
    EXPECT_EQ(kimi.timeoutSeconds, 20);
    // Ids have to match in case.
    EXPECT_THROW(Store::loadConfiguration(std::string("Tokenhub_kimi"), files.user, files.bundled),
                 DeepSeekCredentialStoreError);
}

TEST(DeepSeekCredentialStore, SwitchWritesAPrivateSortedProviderSet) {
    ProviderFiles files;
    // There is no stored set to start from, so the switch writes one from the built-in provider,
    // with an empty key.
    Store::setActiveProvider("deepseek", files.user, files.bundled);
    const auto written = *filesystem::readFile(files.user);
    EXPECT_EQ(written, json::pretty(json::JSON{
                           {"activeProvider", "deepseek"},
                           {"providers",
                            {{"deepseek",
                              {{"apiKey", ""},
                               {"baseURL", "https://api.deepseek.com"},
                               {"model", "deepseek-v4-flash"},
                               {"thinkingMode", "disabled"}}}}}}));
    EXPECT_NE(written.find("  \"activeProvider\""), std::string::npos) << "pretty printed";
    // The file can hold keys, so its owner alone may read and write it, and the folder is closed
    // to others as well. The mask keeps the nine permission bits and leaves out set-id and sticky
    // bits, which would upset the comparison.
    EXPECT_EQ(fs::status(files.user).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(files.user.parent_path()).permissions() & fs::perms::all, fs::perms(0700));

    try {
        Store::setActiveProvider("nope", files.user, files.bundled);
        FAIL() << "unknown id";
    } catch (const DeepSeekCredentialStoreError& error) {
        // An unknown id gives code 1 when switching and code 2 when loading.
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.localizedDescription(), "未找到模型配置：nope");
    }
    EXPECT_EQ(*filesystem::readFile(files.user), written) << "nothing written for an unknown id";
}

TEST(DeepSeekCredentialStore, SwitchCopiesTheResourceSetAndKeepsAnOlderFilesKey) {
    ProviderFiles files;
    // The older file has one key and no set, and the resource copy has a set with blank keys. The
    // switch joins them: the set is taken over, and the old key goes to the entry "deepseek", not
    // to the provider that becomes active.
    files.write(files.user, R"({"apiKey":" k-mine "})");
    files.write(files.bundled, R"({"providers":{"deepseek":{"apiKey":""},
        "tokenhub_deepseek_v4_flash":{"apiKey":"","baseURL":"https://hub.test/v1","extra":1}}})");
    Store::setActiveProvider("tokenhub_deepseek_v4_flash", files.user, files.bundled);

    const auto stored = MultiProviderFileConfiguration::decode(*filesystem::readFile(files.user));
    ASSERT_TRUE(stored && stored->providers);
    EXPECT_EQ(stored->activeProvider, "tokenhub_deepseek_v4_flash");
    // The key is stored as it was, blanks included; trimming happens on load, as the last check
    // shows.
    EXPECT_EQ(stored->providers->at("deepseek").apiKey, " k-mine ");
    EXPECT_EQ(stored->providers->at("tokenhub_deepseek_v4_flash").baseURL, "https://hub.test/v1");
    EXPECT_EQ(filesystem::readFile(files.user)->find("extra"), std::string::npos) << "unknown keys are not kept";
    // The user's key now serves the "deepseek" entry of the race.
    EXPECT_EQ(Store::loadConfiguration(std::string("deepseek"), files.user, files.bundled).credentials.apiKey(),
              "k-mine");
}

TEST(DeepSeekCredentialStore, SwitchIntoAnUnwritableFolderFailsAndKeepsTheOldFile) {
    // Root is not held back by permission bits, so the switch would succeed and the test could not
    // show anything.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ProviderFiles files;
    files.write(files.user, kimiAndHunyuan);
    // Reading and entering stay allowed, so the old set can still be read and the failure comes
    // from writing. Creating or renaming a file needs write permission on its folder, whatever the
    // mode of the file itself.
    fs::permissions(files.user.parent_path(), fs::perms(0500));
    // EXPECT and not ASSERT, so the next line runs even if this one fails; without write
    // permission the folder's contents could not be removed afterwards.
    EXPECT_THROW(Store::setActiveProvider("tokenhub_kimi", files.user, files.bundled), std::system_error);
    fs::permissions(files.user.parent_path(), fs::perms(0700));
    EXPECT_EQ(*filesystem::readFile(files.user), kimiAndHunyuan);
}

TEST(DeepSeekCredentialStore, AReaderNeverSeesAHalfWrittenFileWhileAnotherProcessSwitches) {
    ProviderFiles files;
    files.write(files.user, kimiAndHunyuan);
    // A second process is used because it can be killed in the middle of a write without taking
    // the reader with it, which a thread cannot.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Switches until killed, so the kill below lands while a write may be under way.
        try {
            for (int round = 0;; ++round) {
                // Even rounds switch to hunyuan and odd ones to kimi, so the content changes on
                // each pass.
                Store::setActiveProvider(round % 2 ? "tokenhub_kimi" : "tokenhub_hunyuan_mt2", files.user,
                                         files.bundled);
            }
        } catch (...) {
            // _exit skips destructors and exit handlers. The child holds a copy of files and must
            // neither remove the folder that the parent still reads nor go on with the rest of the
            // test run.
            _exit(1);
        }
    }
    int failures = 0;
    for (int round = 0; round < 400; ++round) {
        try {
            // Before the first switch the active id is "missing", which loads as hunyuan, so the
            // check holds from the first round. Half-written JSON would throw and an absent file
            // could yield neither id, so both would count as failures.
            const auto id = files.load().providerID;
            if (id != "tokenhub_kimi" && id != "tokenhub_hunyuan_mt2") ++failures;
        } catch (...) {
            ++failures;
        }
    }
    // Killing the writer at any moment leaves a whole file behind (and no stray temporary file is read).
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone and collects its status, so the final load reads a file that
    // nobody is changing.
    waitpid(child, &status, 0);
    // A child whose switch failed leaves through _exit(1), which is a normal exit and not a
    // signal, so this also catches errors on the writer's side.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ran until it was killed";
    EXPECT_EQ(failures, 0);
    EXPECT_NO_THROW(files.load());
}

} // namespace
} // namespace kestrova
