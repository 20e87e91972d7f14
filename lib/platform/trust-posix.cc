#include "platform/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "platform/fs.h"

namespace ombrix {

namespace {

// As the kernel gives up on a path (ELOOP).
constexpr int kMostLinks = 40;

bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool othersCanWrite(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// In a sticky folder no one but its owner and root moves or removes what
// is not theirs.
bool othersCanReplace(const struct stat& folder) {
  return othersCanWrite(folder) && (folder.st_mode & S_ISVTX) == 0;
}

void pushPieces(std::deque<std::string>& names, const std::string& path) {
  std::deque<std::string> pieces;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  names.insert(names.begin(), pieces.begin(), pieces.end());
}

std::string parentOf(const std::string& folder) {
  size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

}  // namespace

bool othersCanRedirect(const std::string& path) {
  if (!path.starts_with("/")) return true;
  // `at` is a folder reached without a link, every part of the way there
  // checked; what is left of the way is in `names`.
  std::string at = "/";
  std::deque<std::string> names;
  pushPieces(names, path);
  struct stat st;
  if (lstat(at.c_str(), &st) != 0 || !trustedOwner(st)) return true;
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    struct stat folder;
    if (name == "..") {
      at = parentOf(at);
      continue;
    }
    if (lstat(at.c_str(), &folder) != 0) return true;
    std::string next = joinPath(at, name);
    if (lstat(next.c_str(), &st) != 0) return errno != ENOENT || othersCanWrite(folder);
    if (!trustedOwner(st) || othersCanReplace(folder)) return true;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMostLinks) return true;
      char target[PATH_MAX];
      ssize_t n = readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) == sizeof target) return true;
      std::string to(target, static_cast<size_t>(n));
      if (to.starts_with("/")) at.erase(1);  // back to "/"
      pushPieces(names, to);
      continue;
    }
    at = std::move(next);
  }
  return false;
}

}  // namespace ombrix
