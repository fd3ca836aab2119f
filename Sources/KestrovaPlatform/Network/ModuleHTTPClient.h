// The HTTP client of the program as the executable sees it (links no libcurl): CurlHTTPClient from the module
// kestrova_http.so, opened on the client's own queue at the first exchange or when prepared.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/LoadableModule.h"
#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

// Exchanges are handed to the module's client in the order they were started. Without the module, that is said in
// one error line and every exchange completes with URLError::Code::unknown, "HTTP is not available: <why>" (on the
// client's queue): the callers' own failure paths. Destroying the client cancels the exchanges still running, as
// CurlHTTPClient's destruction does. Any thread.
class ModuleHTTPClient final : public HTTPClient {
public:
    struct Options {
        std::vector<std::filesystem::path> moduleFolders = programModuleFolders();
        std::shared_ptr<ConsoleSink> console = kestrova::console();
    };

    explicit ModuleHTTPClient(Options options);
    ~ModuleHTTPClient() override;
    ModuleHTTPClient(const ModuleHTTPClient&) = delete;
    ModuleHTTPClient& operator=(const ModuleHTTPClient&) = delete;

    using HTTPClient::start;
    void start(HTTPRequest request, HTTPCompletion completion,
               std::shared_ptr<HTTPCancellation> cancellation) override;

    // Opens the module on the client's queue now (once), so a later first exchange does not wait for the disk.
    // Returns at once.
    void prepare();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova
