// The job's own words for what to back up and what to leave out: exclusion
// patterns (globs over names or whole paths, letter case ignored) and the
// environment references in job paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// A job's exclusion patterns, cleaned and lower-cased once for a whole walk.
class Exclusions {
 public:
  explicit Exclusions(const std::vector<std::string>& patterns);
  // Whether a pattern excludes the item; `path` is its manifest path ("/"
  // separators), `name` its last element.
  bool excludes(std::string_view path, std::string_view name) const;

 private:
  struct PathPattern {
    std::string glob;
    std::string prefix;  // with its trailing "/**", "/*" or "/" taken off
    bool literal;        // whether the prefix holds no wildcard
  };
  std::vector<std::string> namePatterns_;
  std::vector<PathPattern> pathPatterns_;
};
// Why an exclusion pattern cannot do what it seems to say under the rules
// above (a name with a separator at its end, a path that does not start at
// the top, "**" meant to reach into subfolders); empty when it can. The
// text follows the pattern: "never matches: ...".
std::string exclusionMistake(std::string_view pattern);

// Whether the glob (*, ?, [classes]) covers the whole text. "*" and "?"
// never match "/"; a class matches any character it lists, "/" included.
// Inside a class a leading "]" and a "-" next to "]" stand for themselves.
bool globMatch(std::string_view pattern, std::string_view text);

// Replaces $NAME, ${NAME} and %NAME% references with environment values
// (empty text for a variable that is not set; its name then goes to `unset`
// when given).
std::string expandPath(std::string_view text, std::vector<std::string>* unset = nullptr);

}  // namespace ombrix
