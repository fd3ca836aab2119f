// How long the caption panel shows the one error status that ends a session, for every kind of session.
#pragma once

namespace kestrova::session {

inline constexpr double errorStatusSeconds = 1.6;

} // namespace kestrova::session
