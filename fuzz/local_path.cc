// Where a manifest path lands at restore. Invariant: every accepted path
// stays under the target: the result is the target itself (for the root of
// a whole-drive backup), or the target, a separator and names that are
// neither empty nor "." nor "..", with no NUL anywhere.
#include "fuzz.h"
#include "platform/fs.h"
#include "restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  const std::string root = joinPath(joinPath(kPathSeparator == '/' ? "/" : "C:\\", "restore"), "target");
  auto local = localPath(root, std::string(reinterpret_cast<const char*>(data), size));
  if (!local || *local == root) return 0;
  fuzz::check(local->starts_with(root + kPathSeparator), "the result is inside the target");
  fuzz::check(local->find('\0') == std::string::npos, "no NUL in a path");
  std::string_view rest = std::string_view(*local).substr(root.size() + 1);
  for (size_t start = 0; start <= rest.size();) {
    size_t sep = std::min(rest.find(kPathSeparator, start), rest.size());
    std::string_view name = rest.substr(start, sep - start);
    fuzz::check(!name.empty() && name != "." && name != "..", "every name is a real name");
    start = sep + 1;
  }
  return 0;
}
