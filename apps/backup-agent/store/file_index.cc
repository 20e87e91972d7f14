#include "file_index.h"

#include <cstring>
#include <functional>
#include <utility>

namespace ombrix {

// Bytes that stay where they were put for the index's life, in blocks of
// 1 MiB (a larger piece gets a block of its own).
class FileIndex::Arena {
 public:
  char* allocate(size_t n) {
    if (n > kBlockBytes / 4) return blocks_.emplace_back(new char[n]).get();
    if (n > left_) {
      next_ = blocks_.emplace_back(new char[kBlockBytes]).get();
      left_ = kBlockBytes;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  static constexpr size_t kBlockBytes = 1u << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

FileIndex::FileIndex() = default;
FileIndex::~FileIndex() = default;

FileIndex::FileIndex(FileIndex&& other) noexcept { *this = std::move(other); }

// Leaves `other` empty, ready to take records again.
FileIndex& FileIndex::operator=(FileIndex&& other) noexcept {
  arena_ = std::move(other.arena_);
  records_ = std::exchange(other.records_, {});
  slots_ = std::exchange(other.slots_, {});
  live_ = std::exchange(other.live_, 0);
  return *this;
}

void FileIndex::pack(Stored& s, const cached& record) {
  s.size = record.Size;
  s.mtime = record.MtimeNs;
  s.ctime = record.CtimeNs.value_or(0);
  s.fileId = record.FileID.value_or(0);
  s.fileIdHigh = record.FileIDHigh.value_or(0);
  s.flags = (record.Chunks ? kHasChunks : 0) | (record.CtimeNs ? kHasCtime : 0) | (record.FileID ? kHasFileId : 0) |
            (record.FileIDHigh ? kHasFileIdHigh : 0);
  s.chunks = nullptr;
  s.chunkCount = 0;
  if (!record.Chunks || record.Chunks->empty()) return;
  size_t bytes = 0;
  for (const std::string& name : *record.Chunks) bytes += sizeof(uint32_t) + name.size();
  char* p = arena_->allocate(bytes);
  s.chunks = p;
  s.chunkCount = static_cast<uint32_t>(record.Chunks->size());
  for (const std::string& name : *record.Chunks) {
    auto n = static_cast<uint32_t>(name.size());
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, name.data(), n);
    p += sizeof n + n;
  }
}

cached FileIndex::unpack(const Stored& s) {
  cached record{s.size, s.mtime, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (s.flags & kHasCtime) record.CtimeNs = s.ctime;
  if (s.flags & kHasFileId) record.FileID = s.fileId;
  if (s.flags & kHasFileIdHigh) record.FileIDHigh = s.fileIdHigh;
  if (!(s.flags & kHasChunks)) return record;
  auto& names = record.Chunks.emplace();
  names.reserve(s.chunkCount);
  const char* p = s.chunks;
  for (uint32_t i = 0; i < s.chunkCount; ++i) {
    uint32_t n;
    std::memcpy(&n, p, sizeof n);
    names.emplace_back(p + sizeof n, n);
    p += sizeof n + n;
  }
  return record;
}

size_t FileIndex::slotOf(std::string_view path) const {
  size_t mask = slots_.size() - 1;
  for (size_t slot = std::hash<std::string_view>{}(path) & mask;; slot = (slot + 1) & mask) {
    uint32_t number = slots_[slot];
    if (number == 0) return slot;
    const Stored& s = records_[number - 1];
    if (std::string_view(s.path, s.pathSize) == path) return slot;
  }
}

// Keeps the table at most half full, so that a search ends after a few slots.
void FileIndex::grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  for (uint32_t number : old) {
    if (number == 0) continue;
    const Stored& s = records_[number - 1];
    slots_[slotOf(std::string_view(s.path, s.pathSize))] = number;
  }
}

void FileIndex::insert(std::string_view path, const cached& record) {
  if (!arena_) arena_ = std::make_unique<Arena>();
  if ((records_.size() + 1) * 2 > slots_.size()) grow();
  size_t slot = slotOf(path);
  if (slots_[slot] != 0) {
    Stored& s = records_[slots_[slot] - 1];
    if (s.flags & kTaken) ++live_;
    pack(s, record);
    return;
  }
  Stored& s = records_.emplace_back();
  if (!path.empty()) {
    char* p = arena_->allocate(path.size());
    std::memcpy(p, path.data(), path.size());
    s.path = p;
  }
  s.pathSize = static_cast<uint32_t>(path.size());
  pack(s, record);
  slots_[slot] = static_cast<uint32_t>(records_.size());
  ++live_;
}

uint32_t FileIndex::held(std::string_view path) const {
  if (slots_.empty()) return 0;
  uint32_t number = slots_[slotOf(path)];
  if (number == 0 || (records_[number - 1].flags & kTaken)) return 0;
  return number;
}

std::optional<cached> FileIndex::find(std::string_view path) const {
  uint32_t number = held(path);
  if (number == 0) return std::nullopt;
  return unpack(records_[number - 1]);
}

std::optional<cached> FileIndex::findEverHeld(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;
  uint32_t number = slots_[slotOf(path)];
  if (number == 0) return std::nullopt;
  return unpack(records_[number - 1]);
}

std::optional<cached> FileIndex::take(std::string_view path) {
  uint32_t number = held(path);
  if (number == 0) return std::nullopt;
  Stored& s = records_[number - 1];
  s.flags |= kTaken;
  --live_;
  return unpack(s);
}

}  // namespace ombrix
