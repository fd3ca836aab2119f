// OpenSSL frees a thread's error queue and random state when the thread ends, and its own state in an exit hook it
// registers when first initialised. A thread that is still running when that hook has run (one joined by an exit
// hook registered earlier) ends with its state lost, and work it still does in OpenSSL meets freed state. Owners of
// such threads call this before installing their exit-time join, so that the join comes first.
#pragma once

namespace kestrova::openssl {

// Initialises OpenSSL's core and its exit hook (not its configuration, providers or random generator, which load on
// first use).
// Cheap after the first call; thread-safe.
void initialiseCore();

} // namespace kestrova::openssl
