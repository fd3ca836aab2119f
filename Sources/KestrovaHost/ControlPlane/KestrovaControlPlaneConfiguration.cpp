/*
 * Finds the control plane's base URL in the environment or the bundle's info dictionary and
 * accepts it only over HTTPS, or over HTTP to the local machine. An absent, blank, unparsable or
 * refused value all give none, which callers take as no control plane.
 */
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneConfiguration.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::optional<KestrovaControlPlaneConfiguration> KestrovaControlPlaneConfiguration::load(
    const Environment& environment, const nlohmann::json& infoDictionary) {
    std::optional<std::string> candidate = environmentValue(environment, environmentKey);
    // The dictionary is consulted only when the environment gives no value. An environment value
    // refused further down, such as an ftp URL, does not fall back to it.
    if (!candidate && infoDictionary.is_object()) {
        auto found = infoDictionary.find(infoDictionaryKey);
        if (found != infoDictionary.end() && found->is_string()) candidate = found->get<std::string>();
    }
    if (!candidate) return std::nullopt;

    const std::string trimmed = text::trimmed(*candidate);
    if (trimmed.empty()) return std::nullopt;
    auto url = URL::parse(trimmed);
    if (!url) return std::nullopt;

    if (url->scheme() == "https") return KestrovaControlPlaneConfiguration{*url};
    if (url->scheme() == "http") {
        // Plain HTTP only to this machine, and only by these two names: nothing that merely resolves here.
        const std::string host = text::lowercased(url->host());
        if (host == "127.0.0.1" || host == "localhost") return KestrovaControlPlaneConfiguration{*url};
    }
    return std::nullopt;
}

std::optional<KestrovaControlPlaneConfiguration> KestrovaControlPlaneConfiguration::load() {
    const Environment environment = processEnvironment();
    return load(environment, mainBundleInfoDictionary(environment));
}

} // namespace kestrova
