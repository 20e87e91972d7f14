/*
 * Builds the manifest's JSON by hand, appending each line to a caller's string, and reads an entry
 * back field by field. Lines gather in a PieceCutter's text(), cut() hands on the full pieces as
 * they fill, and one finish() at the end hands on the rest.
 */
#include "manifest.h"

#include <utility>

#include "util/sha256.h"

namespace ombrix {

const std::string& zeroChunkName() {
  // Hashes kChunkBytes of zeros on the first call only; later calls return the same string.
  static const std::string name = shaHex(std::string(kChunkBytes, '\0'));
  return name;
}

void Entry::readFrom(JsonFields& f, Entry& e) {
  f.get("p", e.P);
  f.get("t", e.T);
  f.get("s", e.S);
  f.get("m", e.M);
  int64_t mode = 0;
  f.get("mode", mode);
  e.Mode = static_cast<uint32_t>(mode);
  f.get("c", e.C);
  f.get("target", e.Target);
}

// With pieces of 4 bytes and 10 in text_, hands on offsets 0 and 4 and keeps the last 2 bytes. A
// failure returns before the erase, so pieces already taken are still in text_ and another call
// would hand them on again.
Status PieceCutter::cut() {
  size_t offset = 0;
  for (; text_.size() - offset >= pieceBytes_; offset += pieceBytes_) {
    if (auto s = take_(text_.substr(offset, pieceBytes_)); !s) return s;
  }
  text_.erase(0, offset);
  return {};
}

Status PieceCutter::finish() {
  if (text_.empty()) return {};
  // Leaves text_ empty, so a second finish() hands on nothing.
  return take_(std::exchange(text_, {}));
}

namespace {

void key(std::string& out, const char* name) {
  out += '"';
  out += name;
  out += "\":";
}

}  // namespace

void appendManifestHeader(std::string& out, const std::string& agent, int64_t created, const std::string& host,
                          const std::string& job, const std::string& os) {
  out += '{';
  key(out, "agent");
  appendJsonString(out, agent, true);
  out += ',';
  key(out, "created");
  out += std::to_string(created) + ',';
  key(out, "host");
  appendJsonString(out, host, true);
  out += ',';
  key(out, "job");
  appendJsonString(out, job, true);
  out += ',';
  key(out, "os");
  appendJsonString(out, os, true);
  out += ',';
  key(out, "v");
  out += std::to_string(kManifestVersion) + "}\n";
}

void appendManifestEntry(std::string& out, const Entry& e) {
  out += '{';
  key(out, "p");
  appendJsonString(out, e.P, true);
  out += ',';
  key(out, "t");
  appendJsonString(out, e.T, true);
  // Zero sizes, empty chunk lists and empty targets are left out: an empty file's line holds only
  // p, t, m and mode.
  if (e.S != 0) {
    out += ',';
    key(out, "s");
    out += std::to_string(e.S);
  }
  out += ',';
  key(out, "m");
  out += std::to_string(e.M) + ',';
  key(out, "mode");
  out += std::to_string(e.Mode);
  if (!e.C.empty()) {
    out += ',';
    key(out, "c");
    out += '[';
    for (size_t i = 0; i < e.C.size(); ++i) {
      if (i) out += ',';
      appendJsonString(out, e.C[i], true);
    }
    out += ']';
  }
  if (!e.Target.empty()) {
    out += ',';
    key(out, "target");
    appendJsonString(out, e.Target, true);
  }
  out += "}\n";
}

}  // namespace ombrix
