#include "KestrovaPlatform/Network/ModuleHTTPClient.h"

#include <optional>
#include <string>

#include "KestrovaPlatform/Network/HTTPClientModule.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

struct ModuleHTTPClient::Impl {
    Options options;
    // Used on the queue only, by work that holds the state: once it is being destroyed no work uses it, so the
    // client goes on whatever thread let go last (a completion's included, which CurlHTTPClient allows for).
    std::unique_ptr<HTTPClient> client;
    std::optional<std::string> moduleError;
    // Destroyed before the client: its work left only finds the state gone.
    SerialQueue queue{"com.kestrova.http-module"};

    explicit Impl(Options given) : options(std::move(given)) {}

    // The module is looked for once; when it is not there, that is said once and every exchange fails alike.
    HTTPClient* loaded() {
        if (client) return client.get();
        if (moduleError) return nullptr;
        const ModuleEntryPoint module =
            openModuleEntryPoint(options.moduleFolders, httpClientModuleFileName, httpClientModuleFactoryName);
        std::string error = module.error;
        if (module.entry) {
            const auto make = reinterpret_cast<HTTPClientFactory>(module.entry);
            client.reset(make(error));
            if (client) return client.get();
        }
        moduleError = "HTTP is not available: " + error;
        if (options.console) options.console->writeErrorLine("kestrova: " + *moduleError);
        return nullptr;
    }
};

ModuleHTTPClient::ModuleHTTPClient(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

ModuleHTTPClient::~ModuleHTTPClient() = default;

void ModuleHTTPClient::start(HTTPRequest request, HTTPCompletion completion,
                             std::shared_ptr<HTTPCancellation> cancellation) {
    // The queue holds the state weakly, so that the client can go while exchanges wait for the module.
    impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), request = std::move(request),
                        completion = std::move(completion), cancellation = std::move(cancellation)]() mutable {
        const std::shared_ptr<Impl> impl = weak.lock();
        if (!impl) {
            completion(URLError(URLError::Code::cancelled, "client is shutting down"));
            return;
        }
        if (HTTPClient* client = impl->loaded()) {
            client->start(std::move(request), std::move(completion), std::move(cancellation));
        } else {
            completion(URLError(URLError::Code::unknown, *impl->moduleError));
        }
    });
}

void ModuleHTTPClient::prepare() {
    impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
        if (const std::shared_ptr<Impl> impl = weak.lock()) (void)impl->loaded();
    });
}

std::shared_ptr<HTTPClient> sharedHTTPClient() {
    static const std::shared_ptr<HTTPClient> client = [] {
        ModuleHTTPClient::Options options;
#ifdef KESTROVA_DEVELOPER_MODULE_FOLDER
        // Test programs and benchmarks of a developer build run from folders below the one the module is built in.
        options.moduleFolders.emplace_back(KESTROVA_DEVELOPER_MODULE_FOLDER);
#endif
        return std::make_shared<ModuleHTTPClient>(std::move(options));
    }();
    return client;
}

} // namespace kestrova
