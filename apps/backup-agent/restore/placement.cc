#include "placement.h"

#include "platform/fs.h"
#include "util/text.h"

namespace ombrix {

std::vector<std::string> manifestPieces(const std::string& p) {
  std::vector<std::string> pieces;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = std::min(p.find('/', start), p.size());
    if (slash > start) pieces.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

namespace {

std::string tooLong(const std::string& p) {
  return "cannot create " + quote(p) + ": a name in it is longer than this system takes";
}

bool unsafePiece(const std::string& piece) {
  return piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos;
}

// The pieces of a manifest path as folder names, or why it is refused. A
// path that is only separators (the root "/") has no pieces.
Result<std::vector<std::string>> safePieces(const std::string& p) {
  std::vector<std::string> pieces = manifestPieces(p);
  // A drive (C:) becomes a folder named C; only a path's first piece is one.
  if (!pieces.empty() && pieces[0].back() == ':') pieces[0].pop_back();
  for (const std::string& piece : pieces) {
    if (unsafePiece(piece)) return fail("refusing unsafe path " + quote(p));
    if (nameIsReserved(piece)) return fail("cannot create " + quote(p) + " on Windows");
    if (nameTooLong(piece)) return fail(tooLong(p));
  }
  return pieces;
}

}  // namespace

Result<std::string> localPath(const std::string& root, const std::string& p) {
  if (p.empty()) return fail("empty path");
  auto pieces = safePieces(p);
  if (!pieces) return fail(pieces.error());
  std::string out = root;
  for (const std::string& piece : *pieces) out = joinPath(out, piece);
  return out;
}

bool underPrefix(const std::string& p, const std::string& prefix) {
  if (prefix.empty()) return true;
  // Letter case counts where the file system tells names apart by it: on
  // Linux, --path /Docs must not also pick /docs for an --overwrite.
  // The prefix is the user's (backslashes allowed on Windows); p is in the
  // manifest's form already, where a backslash is part of a name.
  std::string a = placeKey(p), b = placeKey(trimRight(manifestForm(prefix), '/'));
  return a == b || a.starts_with(b + "/");
}

std::optional<std::string> selectedFor(const std::string& p, const std::vector<std::string>& paths) {
  for (const std::string& selected : paths) {
    if (underPrefix(p, selected)) return selected;
  }
  return std::nullopt;
}

Result<std::string> originalPath(const std::string& p) {
  std::vector<std::string> pieces = manifestPieces(p);
  if (pieces.empty()) return fail("empty path");
  for (const std::string& piece : pieces) {
    if (unsafePiece(piece)) return fail("refusing unsafe path " + quote(p));
  }
  auto place = originalPlace(p, pieces);
  if (!place) return place;
  // Below the drive, names the platform cannot hold (a colon would name an
  // alternate data stream) are refused as localPath refuses them.
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (nameIsReserved(pieces[i])) return fail("cannot create " + quote(p) + " on Windows");
    if (nameTooLong(pieces[i])) return fail(tooLong(p));
  }
  return place;
}

Result<std::string> folderPath(const std::string& target, const std::string& selected, const std::string& p) {
  // The selection is the website's, which may write a Windows path with
  // backslashes; p is the manifest's.
  size_t n = manifestPieces(manifestForm(selected)).size();
  // The root ("/") has no last piece to keep: below it, each entry lands
  // as a restore into the folder puts it, under its whole path.
  if (n == 0 && !selected.empty()) return localPath(target, p);
  std::vector<std::string> pieces = manifestPieces(p);
  if (n == 0 || pieces.size() < n) return fail(quote(p) + " is outside the selection");
  return localPath(target, join(std::vector<std::string>(pieces.begin() + (n - 1), pieces.end()), "/"));
}

namespace {

using Kind = RestoreStep::Kind;

RestoreStep failed(std::string local, std::string reason) { return {Kind::fail, "", std::move(local), std::move(reason)}; }

}  // namespace

namespace {

void appendCount(std::string& out, size_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7f));
  out += static_cast<char>(n);
}

size_t readCount(std::string_view bytes, size_t& at) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(bytes[at++]);
    n |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

uint64_t placeHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

size_t PathList::add(std::string_view p) {
  size_t shared = 0;
  if (count_ % kWholeEvery == 0) {
    wholes_.push_back(bytes_.size());
  } else {
    while (shared < p.size() && shared < last_.size() && p[shared] == last_[shared]) ++shared;
  }
  appendCount(bytes_, shared);
  appendCount(bytes_, p.size() - shared);
  bytes_.append(p.substr(shared));
  last_.assign(p);
  return count_++;
}

std::string PathList::at(size_t number) const {
  std::string p;
  size_t at = wholes_[number / kWholeEvery];
  for (size_t i = number / kWholeEvery * kWholeEvery; i <= number; ++i) {
    size_t shared = readCount(bytes_, at);
    size_t rest = readCount(bytes_, at);
    p.resize(shared);
    p.append(bytes_, at, rest);
    at += rest;
  }
  return p;
}

RestoreDecider::RestoreDecider(Placement placement, std::vector<std::string> selection, bool overwrite, Taken taken,
                               Redirectable redirectable)
    : placement_(std::move(placement)),
      selection_(std::move(selection)),
      overwrite_(overwrite),
      taken_(std::move(taken)),
      redirectable_(std::move(redirectable)) {}

namespace {

// The folder that holds an absolute local path, never above its drive root.
std::string folderOf(const std::string& local) {
  std::string root = rootOf(local);
  size_t sep = local.rfind(kPathSeparator);
  return sep == std::string::npos || sep < root.size() ? root : local.substr(0, sep);
}

// Whether local is root or lies inside it, as relativeNames in the restore
// needs it: beginning with root exactly, at a separator.
bool within(const std::string& root, const std::string& local) {
  return local.starts_with(root) &&
         (local.size() == root.size() || root.ends_with(kPathSeparator) || local[root.size()] == kPathSeparator);
}

}  // namespace

// The backup read a job's items through whatever links lead to its path;
// following them again puts the items back where they were read. A link
// that another user could have put on that way (in a folder they can
// write, as a user can in their own home) would instead lead a restore
// with high rights wherever they chose, so such a way is not followed.
void RestoreDecider::followJobPath(const Entry& entry) {
  if (jobPath_ && underPrefix(entry.P, *jobPath_)) return;
  jobPath_ = entry.P;
  jobRoot_.clear();
  auto local = originalPath(entry.P);
  if (!local) return;
  std::string root = entry.T == "d" ? *local : folderOf(*local);
  if (!redirectable_(root)) jobRoot_ = root;
}

Result<RestoreDecider::Landing> RestoreDecider::land(const Entry& entry, const std::string& selected) const {
  switch (placement_.kind) {
    case Placement::Kind::intoFolder: {
      auto local = localPath(placement_.target, entry.P);
      if (!local) return fail(local.error());
      return Landing{placement_.target, *local};
    }
    case Placement::Kind::chosenFolder: {
      auto local = folderPath(placement_.target, selected, entry.P);
      if (!local) return fail(local.error());
      return Landing{placement_.target, *local};
    }
    case Placement::Kind::original: break;
  }
  auto local = originalPath(entry.P);
  if (!local) return fail(local.error());
  return Landing{!jobRoot_.empty() && within(jobRoot_, *local) ? jobRoot_ : rootOf(*local), *local};
}

RestoreStep RestoreDecider::decide(const Entry& entry) {
  // Every entry, selected or not: a job's path is known by its own line.
  if (placement_.kind == Placement::Kind::original) followJobPath(entry);
  auto selected = selectedFor(entry.P, selection_);
  if (!selected) return {};
  bool folder = entry.T == "d";
  // The root folder of a whole-drive backup is there already.
  bool onlySeparators = entry.P.find_first_not_of('/') == std::string::npos;
  if (placement_.kind == Placement::Kind::original && folder && onlySeparators) return {};
  auto landing = land(entry, *selected);
  if (!landing) return failed("", landing.error().message());
  if (entry.T == "l") return {Kind::skip, "", landing->local, "", RestoreStep::Skip::link};
  if (!folder && landing->local == landing->root) {
    return failed("", "refusing to put the file " + quote(entry.P) + " in the place of the target folder");
  }
  if (auto reason = conflict(entry, *landing)) return failed(landing->local, *reason);
  if (folder) return {Kind::folder, landing->root, landing->local, ""};
  if (!overwrite_ && taken_) {
    auto taken = taken_(landing->root, landing->local);
    if (!taken) return failed(landing->local, taken.error().message());
    if (*taken) return {Kind::skip, "", landing->local, "", RestoreStep::Skip::exists};
  }
  return {Kind::file, landing->root, landing->local, ""};
}

// Names that differ only where this system cannot tell them apart land on
// one place: the second entry fails instead of being mixed up with the
// first. The folders above each place are recorded too, so that a file is
// never put where another entry needs a folder, nor anything below a file.
std::optional<std::string> RestoreDecider::conflict(const Entry& entry, const Landing& landing) {
  std::string key = placeKey(landing.local);
  size_t rootLength = placeKey(landing.root).size();
  std::vector<size_t> above;  // the lengths of the keys of the folders between the root and the place
  for (size_t sep = key.find(kPathSeparator, rootLength); sep != std::string::npos;
       sep = key.find(kPathSeparator, sep + 1)) {
    if (sep > rootLength) above.push_back(sep);
  }
  for (size_t length : above) {
    auto held = places_.find(placeHash(std::string_view(key).substr(0, length)));
    if (held == places_.end() || held->second.use != Use::file) continue;
    std::string p = paths_.at(held->second.entry);
    auto through = land({.P = p}, *selectedFor(p, selection_));
    return "refusing to restore through " + quote(through ? through->local : p) + ", which is not a folder";
  }
  Use use = entry.T == "d" ? Use::folder : Use::file;
  std::optional<uint32_t> number;  // of the entry's path, kept once it takes a place
  auto numberOf = [&] {
    if (!number) number = static_cast<uint32_t>(paths_.add(entry.P));
    return *number;
  };
  auto there = places_.find(placeHash(key));
  if (there != places_.end()) {
    if (there->second.use != Use::holdsOthers) {
      return quote(entry.P) + " lands on the same place as " + quote(paths_.at(there->second.entry));
    }
    if (use == Use::file) {
      return quote(entry.P) + " lands on the same place as the folder of " + quote(paths_.at(there->second.entry));
    }
    there->second = {numberOf(), use};
  } else {
    places_.emplace(placeHash(key), Place{numberOf(), use});
  }
  for (size_t length : above) {
    places_.try_emplace(placeHash(std::string_view(key).substr(0, length)), Place{numberOf(), Use::holdsOthers});
  }
  return std::nullopt;
}

}  // namespace ombrix
