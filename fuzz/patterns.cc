// Exclusion patterns and %-expansion of job paths. Invariants: letter case
// never changes whether an item is excluded; a pattern without wildcards
// matches only itself; "*" and "?" never match "/", so without classes a
// match has as many "/" as its pattern; text without references is only
// trimmed by expansion.
#include <algorithm>

#include "fuzz.h"
#include "patterns.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix;
  std::vector<std::string> in = fuzz::fields(data, size, 3);
  const std::string &pattern = in[0], &path = in[1], &name = in[2];
  Exclusions exclusions({pattern});
  bool out = exclusions.excludes(path, name);
  fuzz::check(out == exclusions.excludes(toLower(path), toLower(name)), "letter case does not matter");
  bool match = globMatch(pattern, path);
  if (pattern.find_first_of("*?[") == std::string::npos) {
    fuzz::check(match == (pattern == path), "a plain pattern matches only itself");
  }
  if (match && pattern.find('[') == std::string::npos) {
    fuzz::check(std::count(path.begin(), path.end(), '/') == std::count(pattern.begin(), pattern.end(), '/'),
                "wildcards never match \"/\"");
  }
  std::string expanded = expandPath(pattern);
  if (pattern.find_first_of("$%") == std::string::npos) {
    fuzz::check(expanded == trimUnicodeSpace(pattern), "plain text is only trimmed");
  }
  return 0;
}
