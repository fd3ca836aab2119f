// The rules every diagnostics record applies to the user's text: the plain-text consent, asked each time a record is
// built, and line-break normalisation followed by a cut to a number of characters with a marker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova::diagnostics {

// The plain-text diagnostics consent as it stands now (environment, then stored value; off by default).
bool plaintextAllowed(const UserDefaults& userDefaults, const Environment& environment);
// The same, read from the standard user defaults and the process environment.
bool plaintextAllowed();

// CR LF pairs and then lone CRs turned into LF; then, when longer than `limit` characters, the first `limit`
// characters followed by `marker`.
std::string cut(std::string_view text, std::size_t limit, std::string_view marker);

// The text when plain text is allowed, cut as above; none otherwise.
std::optional<std::string> gatedCut(bool plaintextAllowed, const std::optional<std::string>& text, std::size_t limit,
                                    std::string_view marker);

} // namespace kestrova::diagnostics
