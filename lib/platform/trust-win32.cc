#include "platform/trust.h"

namespace ombrix {

// Not known without the owners and rights of each item on the way: every
// path counts as one that others could redirect (see trust.h).
bool othersCanRedirect(const std::string&) { return true; }

}  // namespace ombrix
