// How the evaluation tasks name and describe a thrown error: the bare type name the rows and smoke reports record,
// the text the user is shown, and the recogniser's own error code.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrova {

// The unqualified name of the exception's type (namespaces and template arguments removed), e.g.
// "KestrovaEvalCommandError", "system_error"; "unknown" for a null pointer.
std::string evalErrorTypeName(std::exception_ptr error);

// The text the user is shown for the error: the interface-language description of errors that have one (the
// rewrite service's, the recogniser signer's), the control plane's refusal with its reason, else what().
std::string evalErrorDescription(std::exception_ptr error);

// The code the cloud recogniser answered with, when the error is the recogniser's own.
std::optional<std::int64_t> evalRecognizerErrorCode(std::exception_ptr error);

} // namespace kestrova
