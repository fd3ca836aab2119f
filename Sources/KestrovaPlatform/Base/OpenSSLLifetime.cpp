#include "KestrovaPlatform/Base/OpenSSLLifetime.h"

#include <openssl/crypto.h>

namespace kestrova::openssl {

// An empty option set returns at once without initialising anything, and OPENSSL_INIT_NO_LOAD_CONFIG would skip the
// system's configuration for good. The digest names are small and what the first digest would add anyway; asking
// for them initialises the core and installs its exit hook.
void initialiseCore() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }

} // namespace kestrova::openssl
