// The administrator check that commands run before they change anything,
// and the protection of the home folder, which holds the machine's token.
// Both step aside when OMBRIX_BACKUP_HOME chooses the home folder.
#pragma once

#include "util/error.h"

namespace ombrix {

Status needAdmin();
Status secureHome();

}  // namespace ombrix
