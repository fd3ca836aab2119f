// The rewrite providers the settings page lists and the one selected.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrova {

struct RewriteModelState {
    struct ProviderOption {
        std::string id;
        std::string modelID;
        std::string displayTitle;
        bool operator==(const ProviderOption&) const = default;
    };
    std::string selectedProviderID;
    std::vector<ProviderOption> options;
    bool operator==(const RewriteModelState&) const = default;
};

// The provider files' answer; throws when they cannot be read.
using RewriteProviderOptionsSource = std::function<RewriteModelState()>;

} // namespace kestrova
