// The entry point of kestrova_http.so (see HTTPClientModule.h).
#include <exception>

#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Network/HTTPClientModule.h"

// Hands ownership of the new client to the caller; on success `error` keeps whatever it held
// before.
extern "C" __attribute__((visibility("default"))) kestrova::HTTPClient* kestrova_make_http_client(std::string& error) {
    try {
        return new kestrova::CurlHTTPClient();
    } catch (const std::exception& failure) {
        // Copies the text, since what() points into an exception that ends with this handler.
        error = failure.what();
        return nullptr;
    }
}
