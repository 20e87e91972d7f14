#include "fetch.h"

#include "util/gzip.h"
#include "util/sha256.h"
#include "util/text.h"

namespace ombrix {

Result<std::string> unpackChunk(const std::string& name, ChunkData chunk) {
  std::string content = std::move(chunk.bytes);
  if (chunk.encoding == "gzip") {
    auto raw = gunzip(content, kMaxChunkOutput);
    if (!raw) return fail(Error::chain(raw.error().message(), raw.error(), std::make_shared<DamagedChunk>()));
    content = std::move(*raw);
  }
  if (shaHex(content) != name) {
    return fail(Error("chunk " + name.substr(0, 12) + "\xe2\x80\xa6 is damaged (hash mismatch)",
                      std::make_shared<DamagedChunk>()));
  }
  return content;
}

Result<std::string> fetchChunk(const Client& client, const std::string& name) {
  auto chunk = client.getChunk(name);
  if (!chunk) return fail(chunk.error());
  return unpackChunk(name, std::move(*chunk));
}

ManifestReader::ManifestReader(const Client& client, const Snapshot& snapshot)
    : client_(client), snapshotID_(snapshot.ID), state_(snapshot.State), pieces_(snapshot.Manifest) {}

Result<const std::string*> ManifestReader::piece(size_t index) {
  if (index != keptIndex_) {
    keptIndex_ = SIZE_MAX;
    auto text = fetchChunk(client_, pieces_[index]);
    if (!text) return failWrap("reading the snapshot's file list", text.error());
    kept_ = std::move(*text);
    keptIndex_ = index;
  }
  return &kept_;
}

Status ManifestReader::takeLine(std::string_view line, bool& first, const std::function<bool(const Entry&)>& visit,
                                bool& more) {
  if (line.size() > kMaxManifestLine) return fail("bufio.Scanner: token too long");
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (trimUnicodeSpace(line).empty()) return {};
  if (first) {
    first = false;
    auto header = parseJson(line);
    bool isHeader = header && header->is_object() && header->contains("v");
    auto os = isHeader && header->contains("os") ? (*header)["os"] : Json();
    system_ = os.is_string() ? os.get<std::string>() : "";
    if (isHeader) return {};
  }
  Entry entry;
  if (auto s = decodeRecord(line, entry); !s) return failWrap("the snapshot's file list is damaged", s.error());
  more = visit(entry);
  return {};
}

Status ManifestReader::forEach(const std::function<bool(const Entry&)>& visit) {
  // Every finished backup has a file list of at least its header line.
  if (pieces_.empty()) {
    return fail("backup " + quote(snapshotID_) + " (" + (state_.empty() ? "unfinished" : state_) +
                ") has no file list: nothing in it can be listed or restored");
  }
  std::string line;  // a line that runs across pieces
  bool first = true, more = true;
  for (size_t index = 0; index < pieces_.size() && more; ++index) {
    auto text = piece(index);
    if (!text) return fail(text.error());
    std::string_view rest = **text;
    for (size_t end; more && (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      std::string_view whole = rest.substr(0, end);
      if (!line.empty()) whole = (line += whole);
      if (auto s = takeLine(whole, first, visit, more); !s) return s;
      line.clear();
    }
    if (!more) break;
    line += rest;
    if (line.size() > kMaxManifestLine) return fail("bufio.Scanner: token too long");
  }
  if (more && !line.empty()) return takeLine(line, first, visit, more);
  return {};
}

Result<std::string> ManifestReader::system() {
  if (!system_) {
    if (auto s = forEach([](const Entry&) { return false; }); !s) return fail(s.error());
  }
  return system_.value_or("");
}

Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot) {
  std::vector<Entry> entries;
  ManifestReader manifest(client, snapshot);
  auto s = manifest.forEach([&entries](const Entry& entry) {
    entries.push_back(entry);
    return true;
  });
  if (!s) return fail(s.error());
  return entries;
}

}  // namespace ombrix
