// Debian package version ordering, as dpkg compares versions: [epoch:]upstream[-revision], the epoch numerically,
// then upstream and revision by dpkg's rules (runs of non-digits compared character by character with letters
// before other characters and "~" before everything, even the end; runs of digits numerically).
#pragma once

#include <string_view>

namespace kestrova::debianVersion {

// Whether `version` is one dpkg accepts: a non-negative numeric epoch if any, an upstream part that starts with a
// digit, and only letters, digits and ".+~-:" where dpkg allows them.
bool isValid(std::string_view version);

// Negative, zero or positive as `a` sorts before, equal to or after `b`. Both must be valid.
int compare(std::string_view a, std::string_view b);

} // namespace kestrova::debianVersion
