#include "util/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace ombrix {

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Secure memory buys nothing here: the agent only verifies, and the
    // release tool's key comes from a plain file anyway. Left on, its pool
    // is set up on first use and never given back.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace ombrix
