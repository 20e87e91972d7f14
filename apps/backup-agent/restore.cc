#include "restore.h"

#include "platform/fs.h"
#include "util/gzip.h"
#include "util/sha256.h"
#include "util/text.h"

namespace ombrix {

Result<std::string> fetchChunk(const Client& client, const std::string& name) {
  auto chunk = client.getChunk(name);
  if (!chunk) return fail(chunk.error());
  std::string content = std::move(chunk->bytes);
  if (chunk->encoding == "gzip") {
    auto raw = gunzip(content, kMaxChunkOutput);
    if (!raw) return fail(raw.error());
    content = std::move(*raw);
  }
  if (shaHex(content) != name) {
    return fail("chunk " + name.substr(0, 12) + "\xe2\x80\xa6 is damaged (hash mismatch)");
  }
  return content;
}

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

bool blank(std::string_view line) {
  for (size_t i = 0, n; i < line.size(); i += n) {
    if (!isUnicodeSpace(decodeRune(line, i, &n))) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot) {
  std::string text;
  for (const std::string& name : snapshot.Manifest) {
    auto piece = fetchChunk(client, name);
    if (!piece) return failWrap("reading the snapshot's file list", piece.error());
    text += *piece;
  }
  std::vector<Entry> entries;
  bool first = true;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.size() > kMaxManifestLine) return fail("bufio.Scanner: token too long");
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    if (first) {
      first = false;
      auto header = parseJson(line);
      if (header && header->is_object() && header->contains("v")) continue;
    }
    Entry entry;
    if (auto s = decodeRecord(line, entry); !s) return failWrap("the snapshot's file list is damaged", s.error());
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The pieces of a manifest path as folder names, or why it is refused.
Result<std::vector<std::string>> safePieces(const std::string& p) {
  std::string slashed = p;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= slashed.size()) {
    size_t slash = slashed.find('/', start);
    if (slash == std::string::npos) slash = slashed.size();
    std::string piece = slashed.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) continue;
    if (piece.back() == ':') piece.pop_back();
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos) {
      return fail("refusing unsafe path " + quote(p));
    }
    if (piece.find_first_of("<>:\"|?*\\") != std::string::npos || nameIsReserved(piece)) {
      return fail("cannot create " + quote(p) + " on Windows");
    }
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return fail("empty path");
  return pieces;
}

// Fails when an existing item between root (not included) and `upto`
// (included) is anything but a folder: a restore never passes through a
// link or junction that someone placed inside the target.
Status checkNoLinks(const std::string& root, const std::string& upto) {
  std::string rel = upto.substr(std::min(upto.size(), root.size()));
  std::string path = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t sep = rel.find(kPathSeparator, start);
    if (sep == std::string::npos) sep = rel.size();
    if (sep > start) {
      path = joinPath(path, rel.substr(start, sep - start));
      auto info = statPath(path);
      if (!info) return {};  // from here on the folders are ours to make
      if (info->kind != FileInfo::Kind::dir) {
        if (sep == rel.size() && info->kind == FileInfo::Kind::file) return {};
        return fail("refusing to restore through " + quote(path) + ", which is not a folder");
      }
    }
    start = sep + 1;
  }
  return {};
}

std::string parentOf(const std::string& path) {
  size_t sep = path.find_last_of(kPathSeparator);
  return sep == std::string::npos ? path : path.substr(0, sep);
}

}  // namespace

Result<std::string> localPath(const std::string& root, const std::string& p) {
  auto pieces = safePieces(p);
  if (!pieces) return fail(pieces.error());
  std::string out = root;
  for (const std::string& piece : *pieces) out = joinPath(out, piece);
  return out;
}

bool underPrefix(const std::string& p, const std::string& prefix) {
  if (prefix.empty()) return true;
  std::string a = p, b = prefix;
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  b = toLower(trimRight(b, '/'));
  a = toLower(a);
  return a == b || a.starts_with(b + "/");
}

Status restoreFile(const Client& client, const std::string& root, const std::string& local, const Entry& entry) {
  std::string parent = parentOf(local);
  if (auto s = checkNoLinks(root, local); !s) return s;
  if (auto s = makeDirs(parent, 0755); !s) return s;
  std::string tmp = local + kRestoreSuffix;
  // Whatever is at the temporary name (a left-over, or a planted link) goes
  // first, so the new file is never written through it.
  if (pathExists(tmp)) (void)removeFile(tmp);
  auto file = createNewFile(tmp, 0600);
  if (!file) return fail(file.error());
  int64_t written = 0;
  for (const std::string& name : entry.C) {
    auto content = fetchChunk(client, name);
    Status s = content ? (*file)->write(*content) : Status(fail(content.error()));
    if (!s) {
      file->reset();
      (void)removeFile(tmp);
      return s;
    }
    written += static_cast<int64_t>(content->size());
  }
  if (auto s = (*file)->close(); !s) {
    (void)removeFile(tmp);
    return s;
  }
  if (written != entry.S) {
    (void)removeFile(tmp);
    return fail("size mismatch (" + std::to_string(written) + " of " + std::to_string(entry.S) + " bytes)");
  }
  if (auto s = renameReplace(tmp, local); !s) {
    (void)removeFile(tmp);
    return s;
  }
  (void)setFileTimes(local, entry.M);
  return {};
}

Result<restoreStats> restore(const Client& client, const Snapshot& snapshot, const std::string& target,
                             const std::string& prefix, bool overwrite, const RestoreOutput& out) {
  auto entries = manifestEntries(client, snapshot);
  if (!entries) return fail(entries.error());
  restoreStats stats;
  std::vector<dirTime> dirTimes;
  for (const Entry& entry : *entries) {
    if (!underPrefix(entry.P, prefix)) continue;
    auto local = localPath(target, entry.P);
    if (!local) {
      out.problem("  skipped: " + local.error().message() + "\n");
      ++stats.Failed;
      continue;
    }
    if (entry.T == "d") {
      Status s = checkNoLinks(target, *local);
      if (s) s = makeDirs(*local, 0755);
      if (!s) {
        out.problem("  failed: " + s.error().message() + "\n");
        ++stats.Failed;
        continue;
      }
      dirTimes.push_back({*local, entry.M});
      ++stats.Dirs;
    } else if (entry.T == "l") {
      out.problem("  skipped symbolic link " + entry.P + " -> " + entry.Target + "\n");
      ++stats.Skipped;
    } else if (!pathExists(*local) || overwrite) {
      if (auto s = restoreFile(client, target, *local, entry); !s) {
        out.problem("  failed: " + *local + ": " + s.error().message() + "\n");
        ++stats.Failed;
        continue;
      }
      ++stats.Files;
      stats.Bytes += entry.S;
      if (stats.Files % 100 == 0) out.progress("  " + std::to_string(stats.Files) + " files, " + humanBytes(stats.Bytes) + "\n");
    } else {
      out.problem("  exists, not overwritten: " + *local + "\n");
      ++stats.Skipped;
    }
  }
  for (auto it = dirTimes.rbegin(); it != dirTimes.rend(); ++it) (void)setFileTimes(it->path, it->m);
  return stats;
}

}  // namespace ombrix
