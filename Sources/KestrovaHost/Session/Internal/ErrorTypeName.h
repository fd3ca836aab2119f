// The name of an error's type as the console lines show it ("URLError"), never its message, which may hold user
// text or a secret.
#pragma once

#include <string>
#include <typeinfo>

namespace kestrova::session {

std::string errorTypeName(const std::type_info& type);

} // namespace kestrova::session
