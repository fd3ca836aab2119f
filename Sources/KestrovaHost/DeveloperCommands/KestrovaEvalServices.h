// What the standard evaluation tasks reach the outside through: the environment the configuration is read from,
// the HTTP session, the secret store of the control-plane token and the temporary recogniser credentials, and the
// recogniser's connection options. The defaults are the application's own; tests point them at loopback peers.
#pragma once

#include <memory>
#include <optional>

#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Network/HTTPClient.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

struct KestrovaEvalServices {
    Environment environment = processEnvironment();
    std::shared_ptr<HTTPClient> session = sharedHTTPClient();
    std::shared_ptr<SecretStore> secrets = standardSecretStore();
    KestrovaFrozenTencentASRClient::Options recognizer;
    // The pause between AI gateway requests (the smoke test's pacing); tests may shorten it.
    std::function<void(double seconds)> sleep;
};

} // namespace kestrova
