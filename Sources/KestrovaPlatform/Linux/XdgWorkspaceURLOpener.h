// Opening URLs in the user's preferred application with xdg-open, run as a child process with the URL as its one
// argument (never through a shell). Only URLs of the allowed schemes are handed on; anything else, the other
// system's settings panes included, is refused without running anything.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

class XdgWorkspaceURLOpener final : public WorkspaceURLOpener {
public:
    // The schemes the application's callers open: web pages and mail.
    static const std::set<std::string>& defaultSchemes();

    // `environment` is the child's whole environment (and its PATH finds xdg-open); `opener` none: xdg-open from
    // that PATH.
    explicit XdgWorkspaceURLOpener(Environment environment = processEnvironment(),
                                   std::set<std::string> allowedSchemes = defaultSchemes(),
                                   std::optional<std::filesystem::path> opener = std::nullopt,
                                   double answerSeconds = 2.0);

    // True when the opener reported success, or is still busy after `answerSeconds` (some handlers stay in the
    // foreground while the page is open: they go on in the background). False for a refused URL, a missing
    // opener or a failure it reported.
    bool openURL(const std::string& url) override;

    // The scheme of `url` in lower case when it is one of `allowed` and something follows it; none otherwise.
    static std::optional<std::string> allowedScheme(const std::string& url, const std::set<std::string>& allowed);

private:
    Environment environment_;
    std::set<std::string> allowedSchemes_;
    std::optional<std::filesystem::path> opener_;
    double answerSeconds_;
};

} // namespace kestrova
