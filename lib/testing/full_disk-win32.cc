#include "testing/full_disk.h"

namespace ombrix {

FullDisk::FullDisk() = default;
FullDisk::~FullDisk() = default;

}  // namespace ombrix
