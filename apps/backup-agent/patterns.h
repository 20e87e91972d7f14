// The job's own words for what to back up and what to leave out: exclusion
// patterns (globs over names or whole paths, letter case ignored) and the
// environment references in job paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// Whether a pattern excludes the item; `path` is its manifest path ("/"
// separators), `name` its last element.
bool excluded(const std::vector<std::string>& patterns, const std::string& path, const std::string& name);
// Whether the glob (*, ?, [classes]) covers the whole text. "*" and "?"
// never match "/"; a class matches any character it lists, "/" included.
// Inside a class a leading "]" and a "-" next to "]" stand for themselves.
bool globMatch(std::string_view pattern, std::string_view text);

// Replaces $NAME, ${NAME} and %NAME% references with environment values.
std::string expandPath(std::string_view text);

}  // namespace ombrix
