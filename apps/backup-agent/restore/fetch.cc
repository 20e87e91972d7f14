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

Result<std::vector<Entry>> manifestEntries(const Client& client, const Snapshot& snapshot) {
  // Every finished backup has a file list of at least its header line.
  if (snapshot.Manifest.empty()) {
    return fail("backup " + quote(snapshot.ID) + " (" + (snapshot.State.empty() ? "unfinished" : snapshot.State) +
                ") has no file list: nothing in it can be listed or restored");
  }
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
    if (trimUnicodeSpace(line).empty()) continue;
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

}  // namespace ombrix
