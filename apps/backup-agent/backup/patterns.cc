#include "patterns.h"

#include <algorithm>
#include <optional>

#include "platform/env.h"
#include "util/text.h"

namespace ombrix {
namespace {

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Matches one class at pattern[i] (just after "["); returns the position
// after "]" or npos when the class is malformed.
size_t matchClass(std::string_view pattern, size_t i, char32_t c, bool* matched) {
  bool negate = i < pattern.size() && pattern[i] == '^';
  if (negate) ++i;
  bool hit = false, first = true;
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    size_t n;
    char32_t lo = decodeRune(pattern, i, &n), hi = lo;
    i += n;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = decodeRune(pattern, i + 1, &n);
      i += 1 + n;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  if (i >= pattern.size()) return std::string_view::npos;
  *matched = hit != negate;
  return i + 1;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    size_t n;
    char32_t c = decodeRune(text, t, &n);
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starT = t;
        continue;
      }
      if (pc == '?' && c != '/') {
        ++p;
        t += n;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        size_t next = matchClass(pattern, p + 1, c, &matched);
        if (next == std::string_view::npos) return false;
        if (matched) {
          p = next;
          t += n;
          continue;
        }
      } else if (pc != '?') {
        size_t pn;
        if (decodeRune(pattern, p, &pn) == c && pattern.substr(p, pn) == text.substr(t, n)) {
          p += pn;
          t += n;
          continue;
        }
      }
    }
    // Backtrack: let the last "*" take one more character, never a "/".
    if (starP == std::string_view::npos || text[starT] == '/') return false;
    decodeRune(text, starT, &n);
    starT += n;
    t = starT;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  if (p != pattern.size()) return false;
  // A malformed class anywhere in the pattern matches nothing.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      bool ignored;
      size_t next = matchClass(pattern, i + 1, 0, &ignored);
      if (next == std::string_view::npos) return false;
      i = next - 1;
    }
  }
  return true;
}

Exclusions::Exclusions(const std::vector<std::string>& patterns) {
  for (const std::string& raw : patterns) {
    std::string pattern = toLower(slashes(trimUnicodeSpace(raw)));
    if (pattern.empty()) continue;
    if (pattern.find('/') == std::string::npos) {
      namePatterns_.push_back(std::move(pattern));
      continue;
    }
    std::string prefix = pattern;
    for (std::string_view ending : {"/**", "/*", "/"}) {
      if (prefix.ends_with(ending)) prefix.resize(prefix.size() - ending.size());
    }
    bool literal = prefix.find_first_of("*?[") == std::string::npos;
    pathPatterns_.push_back({std::move(pattern), std::move(prefix), literal});
  }
}

std::string exclusionMistake(std::string_view raw) {
  std::string pattern = slashes(trimUnicodeSpace(raw));
  if (pattern.find('/') != std::string::npos) {
    bool fromTop = pattern.starts_with("/") || (pattern.size() >= 2 && pattern[1] == ':') ||
                   pattern.find_first_of("*?[") == 0;
    std::string name = trimRight(pattern, '/');
    if (!fromTop && name.find('/') == std::string::npos) {
      return "never matches: write it without the separator (" + name + ") to skip every item of that name";
    }
    if (!fromTop) {
      return "never matches: a pattern with a separator is a whole path from the top (such as /home/me/" + pattern +
             " or C:/Users/me/" + pattern + ")";
    }
  }
  std::string_view body = pattern;
  if (body.ends_with("/**")) body.remove_suffix(3);
  if (body.find("**") != std::string_view::npos) {
    return "does not reach into subfolders: \"**\" matches within one name, as \"*\" does";
  }
  return "";
}

bool Exclusions::excludes(std::string_view path, std::string_view name) const {
  if (!namePatterns_.empty()) {
    std::string lowerName = toLower(name);
    for (const std::string& pattern : namePatterns_) {
      if (globMatch(pattern, lowerName)) return true;
    }
  }
  if (pathPatterns_.empty()) return false;
  std::string lowerPath = toLower(path);
  for (const PathPattern& p : pathPatterns_) {
    if (p.literal) {
      if (lowerPath == p.prefix || (lowerPath.starts_with(p.prefix) && lowerPath[p.prefix.size()] == '/')) {
        return true;
      }
    } else if (globMatch(p.glob, lowerPath)) {
      return true;
    }
  }
  return false;
}

namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The value of the variable a reference names; empty when it is not set.
std::string valueOf(const std::string& name, std::vector<std::string>* unset) {
  std::optional<std::string> value = getEnv(name);
  if (!value && unset) unset->push_back(name);
  return value.value_or("");
}

// $NAME and ${NAME} references.
std::string expandDollar(std::string_view s, std::vector<std::string>* unset) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    size_t start = i + 1;
    std::string name;
    size_t end;
    if (s[start] == '{') {
      size_t close = s.find('}', start + 1);
      end = close == std::string_view::npos ? start + 1 : close + 1;  // a "${" without "}" is dropped
      if (close != std::string_view::npos) name = s.substr(start + 1, close - start - 1);
    } else if (std::string_view("*#$@!?-").find(s[start]) != std::string_view::npos ||
               std::isdigit(static_cast<unsigned char>(s[start]))) {
      name = s.substr(start, 1);
      end = start + 1;
    } else {
      end = start;
      while (end < s.size() && isNameChar(s[end])) ++end;
      if (end == start) {
        out += '$';
        continue;
      }
      name = s.substr(start, end - start);
    }
    if (!name.empty()) out += valueOf(name, unset);
    i = end - 1;
  }
  return out;
}

}  // namespace

std::string expandPath(std::string_view text, std::vector<std::string>* unset) {
  std::string s = expandDollar(trimUnicodeSpace(text), unset);
  // A value can itself hold %NAME%; stop after a bounded number of rounds so
  // that a variable naming itself cannot loop forever.
  for (int round = 0; round < 100; ++round) {
    size_t first = s.find('%');
    if (first == std::string::npos) break;
    size_t second = s.find('%', first + 1);
    if (second == std::string::npos) break;
    std::string name = s.substr(first + 1, second - first - 1);
    std::string value = name.empty() ? "" : valueOf(name, unset);
    s = s.substr(0, first) + value + s.substr(second + 1);
  }
  return s;
}

}  // namespace ombrix
