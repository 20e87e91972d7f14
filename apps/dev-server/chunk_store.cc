#include "chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/fs.h"
#include "util/gzip.h"
#include "util/sha256.h"

namespace devserver {

using ombrix::fail;

bool isChunkName(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ChunkStore::pathFor(const std::string& name) const { return dir_ + "/" + name.substr(0, 2) + "/" + name; }

ChunkStore::ChunkStore(std::string dir) : dir_(std::move(dir)), dirFd_(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ChunkStore::~ChunkStore() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

bool ChunkStore::has(const std::string& name) const {
  if (!isChunkName(name)) return false;
  struct stat st;
  std::string rel = name.substr(0, 2) + "/" + name;
  return ::fstatat(dirFd_, rel.c_str(), &st, 0) == 0;
}

ombrix::Status ChunkStore::write(const std::string& name, const StoredChunk& chunk) {
  std::string path = pathFor(name);
  if (auto s = ombrix::makeDirs(dir_ + "/" + name.substr(0, 2), 0700); !s) return s;
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp" + std::to_string(counter++);
  if (auto s = ombrix::writeFile(tmp, chunk.encoding + "\n" + chunk.bytes, 0600); !s) return s;
  return ombrix::renameReplace(tmp, path);
}

ombrix::Status ChunkStore::put(const std::string& name, const std::string& body, const std::string& encoding) {
  if (!isChunkName(name)) return fail("a chunk name is 64 lower-case hexadecimal digits");
  if (encoding != "raw" && encoding != "gzip") return fail("encoding must be gzip or raw");
  std::string raw = body;
  if (encoding == "gzip") {
    auto decoded = ombrix::gunzip(body, kMaxChunkBytes + 1);
    if (!decoded) return fail("the body is not a gzip stream: " + decoded.error().message());
    raw = std::move(*decoded);
  }
  if (raw.size() > kMaxChunkBytes) return fail("a chunk holds at most 4 MiB");
  if (ombrix::shaHex(raw) != name) return fail("the chunk's bytes do not hash to its name");
  return write(name, {body, encoding});
}

ombrix::Result<StoredChunk> ChunkStore::get(const std::string& name) const {
  if (!isChunkName(name)) return fail("no such chunk");
  auto data = ombrix::readFile(pathFor(name));
  if (!data) return fail("no such chunk");
  size_t eol = data->find('\n');
  if (eol == std::string::npos) return fail("chunk " + name + " is damaged");
  return StoredChunk{data->substr(eol + 1), data->substr(0, eol)};
}

ombrix::Result<std::string> ChunkStore::raw(const std::string& name) const {
  auto chunk = get(name);
  if (!chunk) return fail(chunk.error());
  if (chunk->encoding == "gzip") return ombrix::gunzip(chunk->bytes, kMaxChunkBytes + 1);
  return std::move(chunk->bytes);
}

ombrix::Status ChunkStore::forget(const std::string& name) {
  if (!has(name)) return fail("no such chunk " + name);
  return ombrix::removeFile(pathFor(name));
}

ombrix::Status ChunkStore::corrupt(const std::string& name) {
  auto chunk = get(name);
  if (!chunk) return fail(chunk.error());
  if (chunk->encoding == "gzip") {
    // Damage the content, not the stream, so that it still decompresses.
    auto raw = ombrix::gunzip(chunk->bytes, kMaxChunkBytes + 1);
    if (!raw) return fail(raw.error());
    raw->push_back('!');
    chunk->bytes = ombrix::gzipCompress(*raw, 1);
  } else {
    chunk->bytes.push_back('!');
  }
  return write(name, *chunk);
}

}  // namespace devserver
