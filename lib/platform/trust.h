// Whether someone other than the system's administrators and this process's
// own user could change where a path leads: the question a restore with
// high rights asks before it follows the links on the way to a job's path,
// which the job's backup followed.
#pragma once

#include <string>

namespace ombrix {

// True unless every folder on the way to `path` and every link followed
// there (with the way to its target) belongs to root or to this process's
// user, and no folder that holds one of them lets anyone else put another
// item in its place (written by others only where it is sticky). A missing
// part counts as changeable when others can write the folder it would go
// in. Windows: always true, as owners and rights are not read yet.
bool othersCanRedirect(const std::string& path);

}  // namespace ombrix
