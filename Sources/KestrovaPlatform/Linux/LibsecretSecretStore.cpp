#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"

#include <libsecret/secret.h>

namespace kestrova {
namespace {

// How long one call may wait on the service before it counts as not answering (the bus default is 25 s).
constexpr int kServiceTimeoutMilliseconds = 5000;
constexpr const char* kBinaryContentType = "application/octet-stream";

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.kestrova.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

bool probeService(std::string& why) {
    ErrorHolder error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error.error);
    if (!service) {
        why = error.message();
        return false;
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), kServiceTimeoutMilliseconds);
    const bool answered = secret_service_ensure_session_sync(service, nullptr, &error.error);
    if (!answered) why = error.message();
    g_object_unref(service);
    return answered;
}

} // namespace

LibsecretSecretStore::LibsecretSecretStore(std::shared_ptr<FileSecretStore> fileStore,
                                           std::shared_ptr<ConsoleSink> console)
    : fileStore_(std::move(fileStore)), console_(console ? std::move(console) : kestrova::console()) {}

bool LibsecretSecretStore::usesSecretService() const {
    std::call_once(probed_, [this] {
        std::string why;
        available_ = probeService(why);
        if (!available_) {
            console_->writeErrorLine("Kestrova: no Secret Service answers (" + why +
                                     "); secrets are kept in the private folder " + fileStore_->folder().string());
        }
    });
    return available_;
}

SecretReadResult LibsecretSecretStore::read(const std::string& service, const std::string& account) const {
    if (!usesSecretService()) return fileStore_->read(service, account);
    ErrorHolder error;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error.error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    if (error.error) return {secretStatus::ioError, std::nullopt};
    if (!value) return fileStore_->read(service, account); // kept by an earlier version, or none
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretReadResult result{secretStatus::success, std::string(bytes, length)};
    secret_value_unref(value);
    return result;
}

std::int32_t LibsecretSecretStore::write(const std::string& service, const std::string& account,
                                         std::string_view data) {
    if (!usesSecretService()) return fileStore_->write(service, account, data);
    if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
        !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) {
        return secretStatus::invalidParameter; // attributes are text on the bus
    }
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), kBinaryContentType);
    const std::string label = "Kestrova: " + service + " (" + account + ")";
    ErrorHolder error;
    const bool stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &error.error, "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) return secretStatus::ioError;
    // The service holds it now: an older copy in the file store must not outlive it.
    (void)fileStore_->remove(service, account);
    return secretStatus::success;
}

std::int32_t LibsecretSecretStore::remove(const std::string& service, const std::string& account) {
    if (!usesSecretService()) return fileStore_->remove(service, account);
    ErrorHolder error;
    const bool removed = secret_password_clear_sync(schema(), nullptr, &error.error, "service", service.c_str(),
                                                    "account", account.c_str(), nullptr);
    if (error.error) return secretStatus::ioError;
    const std::int32_t fileStatus = fileStore_->remove(service, account);
    if (removed || fileStatus == secretStatus::success) return secretStatus::success;
    return fileStatus == secretStatus::itemNotFound ? secretStatus::itemNotFound : fileStatus;
}

} // namespace kestrova
