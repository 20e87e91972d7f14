#include "testing/cutfs/journal.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>

namespace ombrix::cutfs {

namespace {

bool namesChange(Op op) {
  return op == Op::mkdir || op == Op::create || op == Op::unlink || op == Op::rmdir || op == Op::rename ||
         op == Op::link;
}

void putNumber(std::string& out, uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

void putText(std::string& out, const std::string& text) {
  putNumber(out, text.size());
  out += text;
}

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool more() const { return at_ < bytes_.size(); }
  bool number(uint64_t& n) {
    if (bytes_.size() - at_ < sizeof n) return false;
    bytes_.copy(reinterpret_cast<char*>(&n), sizeof n, at_);
    at_ += sizeof n;
    return true;
  }
  bool text(std::string& out) {
    uint64_t size = 0;
    if (!number(size) || bytes_.size() - at_ < size) return false;
    out = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// Splits "/a/b" into the folder's path and the last name.
std::pair<std::string, std::string> parentAndName(const std::string& path) {
  size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void appendRecord(std::FILE* journal, const Record& r) {
  std::string out;
  putNumber(out, static_cast<uint64_t>(r.op));
  putNumber(out, r.id);
  putText(out, r.path);
  putText(out, r.to);
  putNumber(out, r.offset);
  putText(out, r.data);
  putNumber(out, r.mode);
  std::fwrite(out.data(), 1, out.size(), journal);
  std::fflush(journal);
}

std::vector<Record> readJournal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader reader(bytes);
  std::vector<Record> records;
  while (reader.more()) {
    Record r;
    uint64_t op = 0, mode = 0;
    if (!reader.number(op) || !reader.number(r.id) || !reader.text(r.path) || !reader.text(r.to) ||
        !reader.number(r.offset) || !reader.text(r.data) || !reader.number(mode)) {
      break;
    }
    r.op = static_cast<Op>(op);
    r.mode = static_cast<uint32_t>(mode);
    records.push_back(std::move(r));
  }
  return records;
}

Tree::Tree() { nodes_[1] = Node{true, 0755, {}, {}}; }

std::optional<uint64_t> Tree::lookup(const std::string& path) const {
  uint64_t at = 1;
  for (size_t begin = 1; begin < path.size();) {
    size_t end = std::min(path.find('/', begin), path.size());
    const Node* folder = node(at);
    if (!folder || !folder->dir) return std::nullopt;
    auto child = folder->children.find(path.substr(begin, end - begin));
    if (child == folder->children.end()) return std::nullopt;
    at = child->second;
    begin = end + 1;
  }
  return at;
}

Node* Tree::node(uint64_t id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const Node* Tree::node(uint64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

int Tree::make(const std::string& path, uint64_t id, bool dir, uint32_t mode) {
  auto [parentPath, name] = parentAndName(path);
  auto parent = lookup(parentPath);
  if (!parent) return ENOENT;
  Node* folder = node(*parent);
  if (!folder->dir) return ENOTDIR;
  if (folder->children.contains(name)) return EEXIST;
  nodes_[id] = Node{dir, mode, {}, {}};
  folder->children[name] = id;
  return 0;
}

int Tree::remove(const std::string& path, bool dir) {
  auto [parentPath, name] = parentAndName(path);
  auto id = lookup(path);
  if (!id || *id == 1) return ENOENT;
  const Node* item = node(*id);
  if (item->dir != dir) return dir ? ENOTDIR : EISDIR;
  if (dir && !item->children.empty()) return ENOTEMPTY;
  node(*lookup(parentPath))->children.erase(name);
  return 0;
}

int Tree::rename(const std::string& from, const std::string& to) {
  auto source = lookup(from);
  if (!source || *source == 1) return ENOENT;
  if (to.starts_with(from + "/")) return EINVAL;
  auto [toParentPath, toName] = parentAndName(to);
  auto toParent = lookup(toParentPath);
  if (!toParent || !node(*toParent)->dir) return ENOENT;
  if (auto target = lookup(to)) {
    if (*target == *source) return 0;
    const Node* replaced = node(*target);
    if (replaced->dir && !node(*source)->dir) return EISDIR;
    if (!replaced->dir && node(*source)->dir) return ENOTDIR;
    if (replaced->dir && !replaced->children.empty()) return ENOTEMPTY;
  }
  auto [fromParentPath, fromName] = parentAndName(from);
  node(*lookup(fromParentPath))->children.erase(fromName);
  node(*toParent)->children[toName] = *source;
  return 0;
}

int Tree::link(const std::string& from, const std::string& to) {
  auto source = lookup(from);
  if (!source) return ENOENT;
  if (node(*source)->dir) return EPERM;
  if (lookup(to)) return EEXIST;
  auto [toParentPath, toName] = parentAndName(to);
  auto toParent = lookup(toParentPath);
  if (!toParent || !node(*toParent)->dir) return ENOENT;
  node(*toParent)->children[toName] = *source;
  return 0;
}

int Tree::apply(const Record& r) {
  switch (r.op) {
    case Op::mkdir: return make(r.path, r.id, true, r.mode);
    case Op::create: return make(r.path, r.id, false, r.mode);
    case Op::unlink: return remove(r.path, false);
    case Op::rmdir: return remove(r.path, true);
    case Op::rename: return rename(r.path, r.to);
    case Op::link: return link(r.path, r.to);
    case Op::write: {
      Node* file = node(r.id);
      if (!file) return EBADF;
      if (file->data.size() < r.offset + r.data.size()) file->data.resize(r.offset + r.data.size(), '\0');
      file->data.replace(r.offset, r.data.size(), r.data);
      return 0;
    }
    case Op::truncate: {
      Node* file = node(r.id);
      if (!file) return EBADF;
      file->data.resize(r.offset, '\0');
      return 0;
    }
    case Op::fsync:
    case Op::fsyncdir:
    case Op::checkpoint: return 0;
  }
  return EINVAL;
}

std::map<std::string, const std::string*> Tree::files(const std::string& path) const {
  std::map<std::string, const std::string*> out;
  auto id = lookup(path);
  if (!id) return out;
  std::vector<std::pair<std::string, uint64_t>> todo{{path == "/" ? "" : path, *id}};
  while (!todo.empty()) {
    auto [at, nodeId] = todo.back();
    todo.pop_back();
    const Node* item = node(nodeId);
    if (!item->dir) {
      out[at] = &item->data;
      continue;
    }
    for (const auto& [name, child] : item->children) todo.emplace_back(at + "/" + name, child);
  }
  return out;
}

namespace {

// The index just after the last checkpoint (0 when none).
size_t afterLastCheckpoint(const std::vector<Record>& journal) {
  for (size_t i = journal.size(); i > 0; --i) {
    if (journal[i - 1].op == Op::checkpoint) return i;
  }
  return 0;
}

}  // namespace

Replay::Replay(const std::vector<Record>& journal) : journal_(journal), start_(afterLastCheckpoint(journal)) {
  for (size_t i = 0; i < start_; ++i) (void)atCheckpoint_.apply(journal[i]);
}

Tree Replay::survivor(const Cut& cut) const {
  // The history from the checkpoint to the cut, with what each file held
  // when last flushed, and how far the names were committed.
  Tree live = atCheckpoint_;
  std::map<uint64_t, std::string> flushed;
  size_t namesCommitted = start_;
  size_t end = std::min(cut.at, journal_.size());
  for (size_t i = start_; i < end; ++i) {
    const Record& r = journal_[i];
    (void)live.apply(r);
    if (r.op == Op::fsync) {
      if (const Node* file = live.node(r.id)) flushed[r.id] = file->data;
    }
    if (r.op == Op::fsyncdir) namesCommitted = i + 1;
  }
  auto lastFlushed = [&](uint64_t id) -> const std::string& {
    static const std::string kNothing;
    if (auto it = flushed.find(id); it != flushed.end()) return it->second;
    const Node* before = atCheckpoint_.node(id);
    return before ? before->data : kNothing;
  };
  Tree disk = atCheckpoint_;
  std::mt19937_64 random(cut.seed);
  for (size_t i = start_; i < end; ++i) {
    const Record& r = journal_[i];
    if (!namesChange(r.op)) continue;
    bool kept = i < namesCommitted || cut.names == Cut::Names::kept ||
                (cut.names == Cut::Names::random && random() % 2 == 0);
    // A change that no longer fits what was kept before it is lost too.
    if (kept) (void)disk.apply(r);
  }
  for (auto& [id, item] : disk.nodes()) {
    if (item.dir) continue;
    const std::string& now = live.node(id)->data;
    const std::string& before = lastFlushed(id);
    switch (cut.data) {
      case Cut::Data::kept: item.data = now; break;
      case Cut::Data::lost: item.data = before; break;
      case Cut::Data::zeros:
        item.data = std::string(now.size(), '\0');
        item.data.replace(0, std::min(before.size(), now.size()), before, 0, now.size());
        break;
    }
  }
  return disk;
}

}  // namespace ombrix::cutfs
