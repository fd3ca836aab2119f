// The error of every JSON reader of the recogniser's records (credentials, server messages): the input is not
// JSON, or a required key is missing or of the wrong type. The message names the offending key.
#pragma once

#include <stdexcept>

namespace kestrova {

class TencentCloudASRDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kestrova
