// The administrator check that commands run before they change anything,
// and the protection of the home folder, which holds the machine's token.
// Both step aside when OMBRIX_BACKUP_HOME chooses the home folder.
#pragma once

#include "util/error.h"

namespace ombrix {

Status needAdmin();
// Creates the home folder private to the system and the administrators, or
// makes an existing one so; run before the machine's token is written into
// it, and an error then stops the command.
Status secureHome();

}  // namespace ombrix
