// The program's HTTP client through the module it opens at the first exchange, and without a usable module: every
// exchange fails as not available, said once, and the process goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "KestrovaPlatform/Network/ModuleHTTPClient.h"
#include "Support/LoopbackHTTPServer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/UnusableModules.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using testing::LoopbackHTTPServer;
using testing::ScriptedResponse;

ModuleHTTPClient::Options moduleOptions(std::filesystem::path folder, std::shared_ptr<ConsoleSink> console) {
    ModuleHTTPClient::Options options;
    options.moduleFolders = {std::move(folder)};
    options.console = std::move(console);
    return options;
}

HTTPRequest moduleRequest(const std::string& text) {
    const std::optional<URL> url = URL::parse(text);
    EXPECT_TRUE(url) << text;
    HTTPRequest request(*url);
    request.timeoutSeconds = 10;
    return request;
}

HTTPOutcome moduleExchange(HTTPClient& client, HTTPRequest request, std::shared_ptr<HTTPCancellation> cancellation = {}) {
    std::promise<HTTPOutcome> outcome;
    client.start(std::move(request), [&](HTTPOutcome result) { outcome.set_value(std::move(result)); },
                 std::move(cancellation));
    return outcome.get_future().get();
}

TEST(ModuleHTTPClientTests, ExchangesAndTheirFailuresGoThroughTheModule) {
    auto console = std::make_shared<CapturingConsole>();
    ModuleHTTPClient client(moduleOptions(kestrova::testing::buildPath(KESTROVA_HTTP_MODULE_FOLDER), console));
    LoopbackHTTPServer server;
    server.enqueue(ScriptedResponse{200, {{"X-Reply", "yes"}}, "hello"});

    const HTTPResponse response = client.sendAndWait(moduleRequest(server.baseURL() + "/v1/ping"));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.header("x-reply"), "yes");
    EXPECT_EQ(response.body, "hello");
    ASSERT_EQ(server.requestCount(), 1U);
    EXPECT_EQ(server.requests().front().target, "/v1/ping");
    EXPECT_TRUE(testing::processMaps("kestrova_http.so"));

    // The module's failures arrive as outcomes the program's own code reads and throws.
    EXPECT_THROW(
        {
            try {
                client.sendAndWait(moduleRequest("ftp://127.0.0.1/file"));
            } catch (const URLError& error) {
                EXPECT_EQ(error.code(), URLError::Code::unsupportedURL);
                throw;
            }
        },
        URLError);
    auto cancelled = std::make_shared<HTTPCancellation>();
    cancelled->cancel();
    const HTTPOutcome outcome = moduleExchange(client, moduleRequest(server.baseURL() + "/never"), cancelled);
    ASSERT_TRUE(std::holds_alternative<URLError>(outcome));
    EXPECT_EQ(std::get<URLError>(outcome).code(), URLError::Code::cancelled);
    EXPECT_EQ(server.requestCount(), 1U);
    EXPECT_TRUE(console->errorLines().empty());
}

TEST(ModuleHTTPClientTests, WithoutAUsableModuleEveryExchangeFailsAsNotAvailableSaidOnce) {
    LoopbackHTTPServer server;
    for (const testing::UnusableModule& test : testing::unusableModules("kestrova_http.so")) {
        SCOPED_TRACE(test.name);
        testing::TemporaryDirectory folder;
        testing::placeModule(test, folder.path(), "kestrova_http.so");
        auto console = std::make_shared<CapturingConsole>();
        ModuleHTTPClient unavailable(moduleOptions(folder.path(), console));
        unavailable.prepare();

        for (int attempt = 0; attempt < 2; ++attempt) {
            const HTTPOutcome outcome = moduleExchange(unavailable, moduleRequest(server.baseURL() + "/v1/ping"));
            ASSERT_TRUE(std::holds_alternative<URLError>(outcome));
            const URLError& error = std::get<URLError>(outcome);
            EXPECT_EQ(error.code(), URLError::Code::unknown);
            EXPECT_NE(std::string(error.what()).find("HTTP is not available: "), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(test.reason), std::string::npos) << error.what();
        }
        ASSERT_EQ(console->errorLines().size(), 1U);
        EXPECT_EQ(console->errorLines()[0].rfind("kestrova: HTTP is not available: ", 0), 0U) << console->errorLines()[0];
    }
    EXPECT_EQ(server.requestCount(), 0U);
}

} // namespace
} // namespace kestrova
