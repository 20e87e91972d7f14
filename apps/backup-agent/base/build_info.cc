/*
 * Stores two macro values as constant C string pointers.
 */
#include "version.h"

namespace ombrix {

const char* const kVersion = OMBRIX_VERSION;
const char* const kReleaseKeys = OMBRIX_RELEASE_KEYS;

}  // namespace ombrix
