#include "util/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace ombrix {

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace ombrix
