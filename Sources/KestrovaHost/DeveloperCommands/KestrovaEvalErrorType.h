// The bare type name of a thrown error, as the evaluation rows and smoke reports record it (never its message).
#pragma once

#include <exception>
#include <string>

namespace kestrova {

// The unqualified name of the exception's type (namespaces and template arguments removed), e.g.
// "KestrovaEvalCommandError", "system_error"; "unknown" for a null pointer.
std::string evalErrorTypeName(std::exception_ptr error);

} // namespace kestrova
