/*
 * Finds the long-term recogniser keys by trying the sources in a fixed order and decoding the
 * first key file found. The two default-path functions supply locations, but load() does not call
 * them: it takes both paths as arguments. Existence alone selects a file, so one that is
 * incomplete or fails to decode still ends the search.
 */
#include "KestrovaCore/Recognition/TencentCloudASRCredentialStore.h"

#include <cerrno>
#include <system_error>

#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

std::filesystem::path TencentCloudASRCredentialStore::defaultFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / fileName;
}

std::optional<std::filesystem::path> TencentCloudASRCredentialStore::defaultBundledFileURL(
    const Environment& environment) {
    const auto resources = directories::resources(environment);
    std::error_code error;
    // The error_code overload returns false on a failed lookup instead of throwing, so a folder
    // that cannot be examined counts as absent.
    if (!std::filesystem::is_directory(resources, error)) return std::nullopt;
    return resources / bundledFolderName / fileName;
}

namespace {

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

TencentCloudASRCredentials readKeyFile(const std::filesystem::path& path) {
    auto bytes = filesystem::readFile(path);
    if (!bytes) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "cannot read recogniser key file " + path.string());
    }
    return TencentCloudASRCredentialStore::decodeKeyFile(*bytes);
}

} // namespace

TencentCloudASRCredentials TencentCloudASRCredentialStore::decodeKeyFile(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) throw TencentCloudASRDecodingError("recogniser key file is not a JSON object");
    // The file form differs from the record's JSON form only in its optional token; absent means empty.
    nlohmann::json object = *parsed;
    // Filled in because fromJSON() requires a string token. Null is treated like a missing key,
    // but a number stays in place and makes fromJSON() throw.
    if (auto token = object.find("token"); token == object.end() || token->is_null()) object["token"] = "";
    auto decoded = TencentCloudASRCredentials::fromJSON(object);
    // fromJSON() does not trim, so the record is rebuilt through the trimming constructor: an
    // appID of " 123 " becomes "123".
    return TencentCloudASRCredentials(decoded.appID, decoded.secretID, decoded.secretKey, decoded.token,
                                      decoded.expiresAt);
}

TencentCloudASRCredentials TencentCloudASRCredentialStore::load(
    const Environment& environment, const std::filesystem::path& fileURL,
    const std::optional<std::filesystem::path>& bundledFileURL) {
    // An unset variable becomes an empty string, which isComplete() counts as missing.
    const auto variable = [&](const char* name) { return environmentValue(environment, name).value_or(""); };
    TencentCloudASRCredentials candidate(variable(appIDEnvironmentKey), variable(secretIDEnvironmentKey),
                                         variable(secretKeyEnvironmentKey));
    // The environment wins only as a whole; partial variables are never merged with a key file.
    if (candidate.isComplete()) return candidate;
    if (fileExists(fileURL)) return readKeyFile(fileURL);
    if (bundledFileURL && fileExists(*bundledFileURL)) return readKeyFile(*bundledFileURL);
    // Returned although incomplete, so the caller can ask missingFieldNames() what is absent.
    return candidate;
}

} // namespace kestrova
