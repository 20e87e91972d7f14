// libgcrypt made ready once per process; every unit that calls libgcrypt
// calls this first.
#pragma once

namespace ombrix {

void initGcrypt();

}  // namespace ombrix
