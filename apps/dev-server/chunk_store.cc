/*
 * Writes each chunk's bytes to a range of a pack file and records that range in an SQLite row,
 * through which every read goes. put checks a body, appends it and enters it through commits_; get
 * finds the row, opens the pack on first use and reads the range. packMu_ guards the reserving of
 * ranges, readMu_ the read descriptors, and the database's lock the queries. That last lock is a
 * plain mutex: find, and has, get, raw and intact built on it, take it themselves and must not be
 * called by a holder.
 */
#include "chunk_store.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/sys_error.h"
#include "store.h"
#include "util/gzip.h"
#include "util/sha256.h"

namespace devserver {

using ombrix::fail;

namespace {

// Compared before an append, not after: a pack one byte short of 1 GiB still takes a whole chunk
// and ends past the mark.
constexpr int64_t kPackBytes = int64_t{1} << 30;

// All parts in one transaction, under the database's lock.
Status commitTogether(Db& db, const std::vector<const GroupCommit::Part*>& parts) {
  std::lock_guard lock(db.lock());
  return transaction(db, Access::write, [&]() -> Status {
    for (const GroupCommit::Part* part : parts) {
      // The first part that fails ends the loop and rolls back the parts before it too.
      if (auto s = (*part)(); !s) return s;
    }
    return {};
  });
}

}  // namespace

// Upper-case digits are refused, so that one hash has one spelling and cannot be stored under two
// names.
bool isChunkName(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The primary key on name is what lets the inserts below ignore or replace an existing entry.
Status ChunkStore::createIndex(Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS chunks(name TEXT PRIMARY KEY, encoding TEXT NOT NULL, pack TEXT NOT NULL, "
      "offset INTEGER NOT NULL, length INTEGER NOT NULL) WITHOUT ROWID;");
}

ChunkStore::ChunkStore(std::string dir, Db& db)
    : dir_(std::move(dir)), db_(db), commits_([&db](const auto& parts) { return commitTogether(db, parts); }) {}

// Runs when the last shared_ptr goes, so a writer still busy with a full pack keeps its descriptor
// open after append has moved on to a new one.
ChunkStore::Pack::~Pack() { ::close(fd); }

ChunkStore::~ChunkStore() {
  for (auto& [pack, fd] : readFds_) ::close(fd);
}

// An empty optional means not stored, an error means the query failed. A malformed name counts as
// not stored and costs no query.
ombrix::Result<std::optional<ChunkStore::Place>> ChunkStore::lookUp(const std::string& name) const {
  std::optional<Place> place;
  if (!isChunkName(name)) return place;
  auto s = db_.query("SELECT pack, offset, length, encoding FROM chunks WHERE name = ?", {name}, [&](const Row& r) {
    place = Place{r.text(0), r.integer(1), r.integer(2), r.text(3)};
  });
  if (!s) return fail(s.error());
  return place;
}

ombrix::Result<ChunkStore::Place> ChunkStore::find(const std::string& name) const {
  std::lock_guard lock(db_.lock());
  auto place = lookUp(name);
  if (!place) return fail(place.error());
  if (!*place) return fail("no such chunk");
  return **place;
}

// A failed query also answers false here; the overload for many names reports the error instead.
bool ChunkStore::has(const std::string& name) const { return find(name).has_value(); }

ombrix::Result<std::vector<bool>> ChunkStore::has(const std::vector<std::string>& names) const {
  std::vector<bool> stored;
  std::lock_guard lock(db_.lock());
  // One read of the database for all: each lookup on its own would take
  // and give back its read lock.
  auto s = transaction(db_, Access::read, [&]() -> Status {
    for (const std::string& name : names) {
      auto place = lookUp(name);
      if (!place) return fail(place.error());
      // One answer for each name, in the order asked, duplicates included.
      stored.push_back(place->has_value());
    }
    return {};
  });
  if (!s) return fail(s.error());
  return stored;
}

ombrix::Result<ChunkStore::Place> ChunkStore::append(std::string_view bytes) {
  std::shared_ptr<const Pack> pack;
  Place place;
  {
    std::lock_guard lock(packMu_);
    if (!pack_ || packEnd_ >= kPackBytes) {
      std::string name = "pack-" + randomHex(8), path = dir_ + "/" + name;
      // O_EXCL makes the open fail on a name already taken. packEnd_ starts at 0, so sharing a
      // file would overwrite another pack's chunks.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(ombrix::errnoError("open", path, errno));
      pack_ = std::make_shared<const Pack>(name, fd);
      packEnd_ = 0;
    }
    // Writers reserve their range here and write outside the lock; the
    // pack stays open while one still writes to it.
    pack = pack_;
    place = Place{pack->name, packEnd_, static_cast<int64_t>(bytes.size()), ""};
    packEnd_ += place.length;
  }
  for (size_t done = 0; done < bytes.size();) {
    // pwrite takes its own offset, so several writers can use one descriptor without moving each
    // other's position. A short write goes on from done; a failed one leaves its reserved range
    // unused, as no entry will point to it.
    ssize_t n = ::pwrite(pack->fd, bytes.data() + done, bytes.size() - done, place.offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ombrix::errnoError("write", place.pack, errno));
    done += static_cast<size_t>(n);
  }
  return place;
}

ombrix::Status ChunkStore::replace(const std::string& name, const StoredChunk& chunk) {
  auto place = append(chunk.bytes);
  if (!place) return fail(place.error());
  std::lock_guard lock(db_.lock());
  return db_.query("INSERT OR REPLACE INTO chunks(name, encoding, pack, offset, length) VALUES(?,?,?,?,?)",
                   {name, chunk.encoding, place->pack, place->offset, place->length});
}

ombrix::Status ChunkStore::put(const std::string& name, const std::string& body, const std::string& encoding,
                               const std::function<Status()>& alongside) {
  if (!isChunkName(name)) return fail(refuse(400, "a chunk name is 64 lower-case hexadecimal digits"));
  if (encoding != "raw" && encoding != "gzip") return fail(refuse(400, "encoding must be gzip or raw"));
  std::string decoded;
  if (encoding == "gzip") {
    // The limit is 4194305, one byte more than a chunk may hold, so a chunk of exactly 4 MiB stays
    // below it.
    auto raw = ombrix::gunzip(body, kMaxChunkBytes + 1);
    if (!raw) return fail(refuse(400, "the body is not a gzip stream: " + raw.error().message()));
    decoded = std::move(*raw);
  }
  std::string_view raw = encoding == "gzip" ? std::string_view(decoded) : std::string_view(body);
  if (raw.size() > kMaxChunkBytes) return fail(refuse(400, "a chunk holds at most 4 MiB"));
  // The hash is of the raw bytes, so the gzip and the raw form of the same data share one name and
  // one entry.
  if (ombrix::shaHex(raw) != name) return fail(refuse(400, "the chunk's bytes do not hash to its name"));
  // The bytes are written whether or not the chunk is stored already:
  // agents send only what the check call found missing, and looking first
  // cost each upload a read of the database of its own.
  auto place = append(body);
  if (!place) return fail(place.error());
  bool added = false;
  auto s = commits_.run([&]() -> Status {
    // One stored and verified before, perhaps in the other encoding, stands.
    auto s = db_.query("INSERT OR IGNORE INTO chunks(name, encoding, pack, offset, length) VALUES(?,?,?,?,?)",
                       {name, encoding, place->pack, place->offset, place->length});
    if (!s) return s;
    // Read before alongside runs, since its statements would change the count. An ignored insert
    // counts 0, which means that the name had an entry already.
    added = db_.changes() > 0;
    return alongside ? alongside() : Status();
  });
  // intact takes the database's lock, so it has to come before the lock below. It rereads the
  // stored copy, a cost only uploads of known chunks pay.
  if (!s || added || intact(name)) return s;
  // ... unless it was damaged where it lies since: the sound copy just sent
  // takes its place (what `verify --repair` sends).
  std::lock_guard lock(db_.lock());
  return db_.query("UPDATE chunks SET encoding = ?, pack = ?, offset = ?, length = ? WHERE name = ?",
                   {encoding, place->pack, place->offset, place->length, name});
}

bool ChunkStore::intact(const std::string& name) const {
  auto bytes = raw(name);
  return bytes && ombrix::shaHex(*bytes) == name;
}

ombrix::Result<int> ChunkStore::readable(const std::string& pack) const {
  // Held across the open, so that two readers of a new pack do not both open it. Descriptors stay
  // in the map until the store is destroyed, which keeps the returned one valid after the lock is
  // released.
  std::lock_guard lock(readMu_);
  auto it = readFds_.find(pack);
  if (it != readFds_.end()) return it->second;
  std::string path = dir_ + "/" + pack;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ombrix::errnoError("open", path, errno));
  readFds_.emplace(pack, fd);
  return fd;
}

ombrix::Result<StoredChunk> ChunkStore::get(const std::string& name) const {
  auto place = find(name);
  if (!place) return fail(place.error());
  auto fd = readable(place->pack);
  if (!fd) return fail(fd.error());
  StoredChunk chunk{std::string(static_cast<size_t>(place->length), '\0'), place->encoding};
  for (size_t done = 0; done < chunk.bytes.size();) {
    ssize_t n = ::pread(*fd, chunk.bytes.data() + done, chunk.bytes.size() - done, place->offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file: the pack is shorter than the entry says.
    if (n <= 0) return fail("chunk " + name + " is damaged");
    done += static_cast<size_t>(n);
  }
  return chunk;
}

ombrix::Result<std::string> ChunkStore::raw(const std::string& name) const {
  auto chunk = get(name);
  if (!chunk) return fail(chunk.error());
  if (chunk->encoding == "gzip") return ombrix::gunzip(chunk->bytes, kMaxChunkBytes + 1);
  return std::move(chunk->bytes);
}

ombrix::Status ChunkStore::forget(const std::string& name) {
  if (!has(name)) return fail("no such chunk " + name);
  std::lock_guard lock(db_.lock());
  // Only the entry goes; the bytes stay in the pack, where nothing finds them.
  return db_.query("DELETE FROM chunks WHERE name = ?", {name});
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
  // The altered copy is appended as new bytes and the entry is pointed at it, bypassing put, whose
  // hash check would refuse it.
  return replace(name, *chunk);
}

}  // namespace devserver
