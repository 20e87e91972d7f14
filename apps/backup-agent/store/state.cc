#include "state.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <istream>
#include <mutex>
#include <streambuf>
#include <unordered_map>

#include "config.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/gzip.h"
#include "util/json.h"
#include "util/text.h"

namespace ombrix {

std::string stateDir() { return joinPath(homeDir(), "state"); }

std::string safeID(std::string_view id) {
  std::string lower = toLower(id), out;
  for (size_t i = 0, n; i < lower.size(); i += n) {
    char32_t r = decodeRune(lower, i, &n);
    bool keep = r == '-' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z');
    out += keep ? static_cast<char>(r) : '_';
  }
  return out;
}

namespace {

std::string statePath(const std::string& id) { return joinPath(stateDir(), safeID(id) + ".json"); }
std::string lockPath(const std::string& id) { return joinPath(stateDir(), safeID(id) + ".lock"); }

struct StateFields {
  jobState state;
  static void readFrom(JsonFields& f, StateFields& s) {
    auto time = [&](const char* key, Time& out) {
      std::string text;
      f.get(key, text);
      if (auto t = parseRFC3339(text)) out = *t;
    };
    time("last_run", s.state.LastRun);
    time("last_attempt", s.state.LastAttempt);
    f.get("last_failed", s.state.LastFailed);
    f.get("last_error", s.state.LastError);
    f.get("last_request", s.state.LastRequest);
    time("first_seen", s.state.FirstSeen);
    f.get("last_problem_count", s.state.LastProblemCount);
    f.get("last_problems", s.state.LastProblems);
    f.get("always_changing_count", s.state.AlwaysChangingCount);
    f.get("always_changing", s.state.AlwaysChanging);
  }
};

}  // namespace

namespace {

// The files that could not be saved, by path (each home folder has its
// own): the failure, and for a state file the state itself.
class UnsavedTable {
 public:
  struct Entry {
    Error failure;
    std::optional<jobState> state;
  };
  std::optional<Entry> find(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Whether the path was saved until now.
  bool keep(const std::string& path, Entry entry) {
    std::lock_guard lock(mu_);
    return entries_.insert_or_assign(path, std::move(entry)).second;
  }
  void saved(const std::string& path) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

UnsavedTable& unsavedTable() {
  static UnsavedTable table;
  return table;
}

std::atomic<UnsavedNotice> unsavedNotice{UnsavedNotice::logged};

}  // namespace

jobState loadState(const std::string& id) {
  if (auto kept = unsavedTable().find(statePath(id))) return *kept->state;
  auto data = readFile(statePath(id));
  if (!data) return {};
  StateFields fields;
  (void)decodeRecord(*data, fields);  // a damaged file gives what could be read
  return fields.state;
}

namespace {

std::string encodeState(const jobState& s) {
  OrderedJson j;
  j["last_run"] = formatRFC3339(s.LastRun);
  j["last_attempt"] = formatRFC3339(s.LastAttempt);
  j["last_failed"] = s.LastFailed;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (!s.LastRequest.empty()) j["last_request"] = s.LastRequest;
  j["first_seen"] = formatRFC3339(s.FirstSeen);
  if (s.LastProblemCount > 0) {
    j["last_problem_count"] = s.LastProblemCount;
    j["last_problems"] = s.LastProblems;
  }
  if (s.AlwaysChangingCount > 0) {
    j["always_changing_count"] = s.AlwaysChangingCount;
    j["always_changing"] = s.AlwaysChanging;
  }
  return writeJson(j, {.indent = 2});
}

}  // namespace

void saveState(const std::string& id, const jobState& state) {
  std::string path = statePath(id);
  Status s = makeDirs(stateDir(), 0700);
  if (s) s = writeFileAtomic(path, encodeState(state), 0600);
  if (s) return unsavedTable().saved(path);
  bool spellBegins = unsavedTable().keep(path, {s.error(), state});
  if (spellBegins && unsavedNotice == UnsavedNotice::logged) {
    logLine("the job state cannot be saved; it is kept in memory until it can be: " + s.error().message());
  }
}

UnsavedFiles unsavedFiles(const std::string& id) {
  auto failure = [](const std::string& path) -> std::optional<Error> {
    if (auto entry = unsavedTable().find(path)) return entry->failure;
    return std::nullopt;
  };
  return {failure(statePath(id)), failure(indexPath(id))};
}

UnsavedNotice setUnsavedNotice(UnsavedNotice notice) { return unsavedNotice.exchange(notice); }

std::string unsavedWarning(const UnsavedFiles& unsaved) {
  const std::optional<Error>& failure = unsaved.state ? unsaved.state : unsaved.index;
  if (!failure) return "";
  std::vector<std::string> follows;
  if (unsaved.state) follows.emplace_back("`status` shows the previous run's problems or failure");
  if (unsaved.index) follows.emplace_back("the next run reads again the files this one read");
  return std::string("warning: the ") + (unsaved.state ? "job state" : "file index") +
         " could not be saved: " + failure->message() + "; " + join(follows, ", and ");
}

void keepProblems(jobState& state, int64_t count, const std::vector<std::string>& problems) {
  state.LastProblemCount = count;
  state.LastProblems.clear();
  for (size_t i = 0; i < problems.size() && i < kKeptProblems; ++i) {
    state.LastProblems.emplace_back(cutUtf8(problems[i], kKeptProblemBytes));
  }
}

std::string indexPath(const std::string& id) { return joinPath(stateDir(), safeID(id) + ".index.gz"); }

namespace {

// One member of the index object: the path and its record.
void appendIndexRecord(std::string& out, std::string_view path, const cached& c) {
  appendJsonString(out, path, false);
  out += ":{\"s\":";
  out += std::to_string(c.Size);
  out += ",\"m\":";
  out += std::to_string(c.MtimeNs);
  if (c.CtimeNs) {
    out += ",\"ct\":";
    out += std::to_string(*c.CtimeNs);
  }
  if (c.FileID) {
    out += ",\"id\":";
    out += std::to_string(*c.FileID);
  }
  // Written as a signed number: an agent that does not know the field
  // passes over any 64-bit signed number, but rejects the whole index for
  // a larger one.
  if (c.FileIDHigh) {
    out += ",\"ih\":";
    out += std::to_string(static_cast<int64_t>(*c.FileIDHigh));
  }
  out += ",\"c\":";
  if (!c.Chunks) {
    out += "null}";
    return;
  }
  out += '[';
  for (size_t i = 0; i < c.Chunks->size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, (*c.Chunks)[i], false);
  }
  out += "]}";
}

}  // namespace

std::string encodeIndex(const FileIndex& index) {
  std::vector<std::pair<std::string_view, cached>> sorted;
  sorted.reserve(index.size());
  index.forEach([&](std::string_view path, cached record) { sorted.emplace_back(path, std::move(record)); });
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [path, record] : sorted) {
    if (out.size() > 1) out += ',';
    appendIndexRecord(out, path, record);
  }
  return out + "}";
}

namespace {

// Reads the index without building a JSON tree: a large index costs only
// the map itself. Any value of the wrong type rejects the whole index.
class IndexReader : public nlohmann::json_sax<Json> {
 public:
  explicit IndexReader(FileIndex& out) : out_(out) {}

  bool null() override { return scalar(Kind::null, 0, ""); }
  bool boolean(bool) override { return scalar(Kind::other, 0, ""); }
  bool number_integer(number_integer_t v) override { return scalar(Kind::integer, v, ""); }
  bool number_unsigned(number_unsigned_t v) override {
    if (!skipping() && depth_ == 2 && field_ == Field::fileID) return current_.FileID = v, true;
    if (!skipping() && depth_ == 2 && field_ == Field::fileIDHigh) return current_.FileIDHigh = v, true;
    return v > static_cast<uint64_t>(INT64_MAX) ? false : scalar(Kind::integer, static_cast<int64_t>(v), "");
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other, 0, ""); }
  bool string(string_t& s) override { return scalar(Kind::text, 0, s); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ >= kMaxJsonDepth) return false;
    if (skipping()) return ++depth_, true;
    if (depth_ == 0 || (depth_ == 1)) {
      if (depth_ == 1) current_ = cached{};
      return ++depth_, true;
    }
    if (depth_ == 2 && field_ == Field::unknown) return skipFrom(), true;
    return false;
  }
  bool end_object() override {
    --depth_;
    if (skipping()) return endSkip(), true;
    if (depth_ == 1) out_.insert(path_, current_);
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ >= kMaxJsonDepth) return false;
    if (skipping()) return ++depth_, true;
    if (depth_ == 2 && field_ == Field::chunks) {
      current_.Chunks.emplace();
      return ++depth_, true;
    }
    if (depth_ == 2 && field_ == Field::unknown) return skipFrom(), true;
    return false;
  }
  bool end_array() override {
    --depth_;
    if (skipping()) endSkip();
    return true;
  }
  bool key(string_t& k) override {
    if (skipping()) return true;
    if (depth_ == 1) {
      path_ = std::move(k);
    } else if (depth_ == 2) {
      field_ = fieldNamed(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { null, integer, text, other };
  enum class Field { size, mtime, ctime, fileID, fileIDHigh, chunks, unknown };

  static Field fieldNamed(const std::string& k) {
    if (equalFold(k, "s")) return Field::size;
    if (equalFold(k, "m")) return Field::mtime;
    if (equalFold(k, "ct")) return Field::ctime;
    if (equalFold(k, "id")) return Field::fileID;
    if (equalFold(k, "ih")) return Field::fileIDHigh;
    if (equalFold(k, "c")) return Field::chunks;
    return Field::unknown;
  }

  bool scalar(Kind kind, int64_t number, const std::string& text) {
    if (skipping()) return true;
    if (depth_ == 0) return kind == Kind::null;
    if (depth_ == 1) {
      if (kind != Kind::null) return false;
      out_.insert(path_, cached{});
      return true;
    }
    if (depth_ == 2) {
      if (field_ == Field::unknown || kind == Kind::null) {
        if (field_ == Field::chunks) current_.Chunks.reset();
        if (field_ == Field::ctime) current_.CtimeNs.reset();
        if (field_ == Field::fileID) current_.FileID.reset();
        if (field_ == Field::fileIDHigh) current_.FileIDHigh.reset();
        return true;
      }
      if (kind != Kind::integer || field_ == Field::chunks) return false;
      switch (field_) {
        case Field::size: current_.Size = number; break;
        case Field::mtime: current_.MtimeNs = number; break;
        case Field::ctime: current_.CtimeNs = number; break;
        case Field::fileIDHigh: current_.FileIDHigh = static_cast<uint64_t>(number); break;
        default: current_.FileID = static_cast<uint64_t>(number); break;
      }
      return true;
    }
    // Inside the chunk list.
    if (kind == Kind::text) return current_.Chunks->push_back(text), true;
    if (kind == Kind::null) return current_.Chunks->emplace_back(), true;
    return false;
  }
  bool skipping() const { return skipDepth_ >= 0; }
  void skipFrom() { skipDepth_ = depth_++; }
  void endSkip() {
    if (depth_ == skipDepth_) skipDepth_ = -1;
  }

  FileIndex& out_;
  int depth_ = 0;
  int skipDepth_ = -1;
  std::string path_;
  Field field_ = Field::unknown;
  cached current_;
};

// The index from any input that the JSON parser takes.
template <class... Input>
std::optional<FileIndex> parseIndex(Input&&... input) {
  FileIndex index;
  IndexReader reader(index);
  bool ok = false;
  try {
    ok = Json::sax_parse(std::forward<Input>(input)..., &reader);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return index;
}

// The text of the index's gzip members as one stream, unpacked a member at
// a time: a large index is never held unpacked whole beside its records.
class IndexText : public std::streambuf {
 public:
  explicit IndexText(std::string_view packed) : members_(packed) {}
  bool damaged() const { return damaged_; }

 protected:
  int_type underflow() override {
    for (;;) {
      auto member = members_.next();
      if (!member) {
        damaged_ = true;
        return traits_type::eof();
      }
      if (!*member) return traits_type::eof();
      if ((*member)->empty()) continue;
      char* p = const_cast<char*>((*member)->data());
      setg(p, p, p + (*member)->size());
      return traits_type::to_int_type(*p);
    }
  }

 private:
  GzipMembers members_;
  bool damaged_ = false;
};

}  // namespace

std::optional<FileIndex> decodeIndex(std::string_view json) { return parseIndex(json.begin(), json.end()); }

std::optional<FileIndex> loadIndex(const std::string& id) {
  auto packed = readFile(indexPath(id));
  if (!packed) return std::nullopt;
  IndexText text(*packed);
  std::istream in(&text);
  auto index = parseIndex(in);
  // The parser reads to the end: damage after the last record counts too.
  if (text.damaged()) return std::nullopt;
  return index;
}

// Level 1: every run that writes the index pays for packing it, and the
// default level costs several times as much for a little smaller file.
IndexWriter::IndexWriter(const std::string& id, std::string_view tmpSuffix)
    : path_(indexPath(id)), tmpSuffix_(tmpSuffix), gzip_(1) {
  (void)makeDirs(stateDir(), 0700);
  (void)removeFile(tmpPath());
  auto file = createNewFile(tmpPath(), 0600);
  if (file) file_ = std::move(*file);
  else failure_ = file.error();
}

IndexWriter::~IndexWriter() {
  if (file_) discard();
}

void IndexWriter::add(std::string_view path, const cached& record) {
  if (onAdd) onAdd(path, record);
  if (!file_) return;
  text_ += written_ ? ',' : '{';
  appendIndexRecord(text_, path, record);
  written_ = true;
  if (text_.size() >= kIndexMemberBytes) writeMember();
}

void IndexWriter::writeMember() {
  if (file_) {
    if (auto s = file_->write(gzip_.compress(text_)); !s) {
      failure_ = s.error();
      discard();
    }
  }
  text_.clear();
}

// A full disk keeps no part of an index: its space goes back at once.
void IndexWriter::discard() {
  file_.reset();
  (void)removeFile(tmpPath());
}

void IndexWriter::commit() {
  if (file_) {
    text_ += written_ ? "}\n" : "{}\n";
    writeMember();
  }
  if (file_) {
    Status s = file_->close();
    file_.reset();
    if (s) s = renameReplace(tmpPath(), path_);
    if (!s) {
      failure_ = s.error();
      discard();
    }
  }
  if (failure_) {
    unsavedTable().keep(path_, {*failure_, std::nullopt});
  } else {
    unsavedTable().saved(path_);
  }
}

namespace {

// What a lock of ours says of its holder: "PID TIME", since the start mark
// was recorded "PID TIME MARK", and since the holder's kind is told "PID
// TIME MARK KIND" (older agents take such a lock for one not of theirs,
// judged by its age alone).
struct LockHolder {
  long pid = 0;
  Time taken;
  std::optional<std::string> mark;
  std::optional<std::string> kind;
};

std::string& lockHolderKind() {
  static std::string kind;
  return kind;
}

std::optional<LockHolder> parseLock(std::string_view content) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at <= content.size();) {
    size_t blank = std::min(content.find(' ', at), content.size());
    words.push_back(content.substr(at, blank - at));
    at = blank + 1;
  }
  if (words.size() < 2 || words.size() > 4) return std::nullopt;
  std::string_view pidText = words[0];
  auto taken = parseRFC3339(std::string(words[1]));
  if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 10 || !taken) {
    return std::nullopt;
  }
  LockHolder holder{static_cast<long>(std::stoll(std::string(pidText))), *taken, std::nullopt};
  if (words.size() >= 3) {
    if (words[2].empty()) return std::nullopt;
    holder.mark = std::string(words[2]);
  }
  if (words.size() == 4) {
    if (words[3].empty()) return std::nullopt;
    holder.kind = std::string(words[3]);
  }
  return holder;
}

std::string lockContent() {
  long pid = processId();
  std::string content = std::to_string(pid) + " " + formatRFC3339Seconds(timeNow());
  if (auto mark = processStartMark(pid)) {
    content += " " + *mark;
    if (!lockHolderKind().empty()) content += " " + lockHolderKind();
  }
  return content;
}

std::string holderText(std::string_view kind) {
  if (kind == "service") return "the service";
  return "`ombrix-backup " + std::string(kind) + "`";
}

// "since 2027-01-03 10:02, by the service", of a lock of ours.
std::optional<std::string> heldSince(std::string_view content) {
  auto holder = parseLock(content);
  if (!holder) return std::nullopt;
  std::string text = "since " + formatLocalMinutes(holder->taken);
  if (holder->kind) text += ", by " + holderText(*holder->kind);
  return text;
}

}  // namespace

bool lockIsStale(std::string_view content, int64_t lockSec, int64_t nowSec) {
  auto holder = parseLock(content);
  // A holder that its start mark shows running holds the lock at any age
  // and whatever the clock did since.
  if (holder && holder->mark) {
    if (!processRunningSince(holder->pid, INT64_MAX)) return true;
    if (auto running = processStartMark(holder->pid)) return *running != *holder->mark;
  }
  if (nowSec - lockSec > kStaleLockSeconds) return true;
  // A run writes the lock's content right after creating it: an empty lock
  // that is not brand new was left by a crash in between (or a power loss).
  // A power cut can also keep the content's length and lose its bytes,
  // which come back as zeros.
  bool unwritten = content.find_first_not_of('\0') == std::string_view::npos;
  if (unwritten) return nowSec - lockSec > kEmptyLockSeconds;
  if (!holder) return false;  // not written by us: only its age counts
  if (holder->mark) return false;  // the system will not tell: only its age counts
  return !processRunningSince(holder->pid, holder->taken.sec);
}

namespace {

// The lock at `path` in `folder`, taken over when stale; `taken` names what
// holds it in the error when it is held.
Result<std::function<void()>> takeLock(const std::string& folder, const std::string& path, const std::string& taken) {
  if (auto s = makeDirs(folder, 0700); !s) return fail(s.error());
  std::optional<std::string> held;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = createExclusive(path, lockContent(), 0600);
    if (created) {
      return std::function<void()>([path] { (void)removeFile(path); });
    }
    if (!isSysKind(created.error(), SysError::Kind::exists)) return fail(created.error());
    auto info = statPath(path);
    auto content = readFile(path);
    held = content ? std::optional<std::string>(std::move(*content)) : std::nullopt;
    if (!info || !held || !lockIsStale(*held, info->mtime.sec, timeNow().sec)) break;
    // Another run may have judged the same lock stale and taken a new one
    // meanwhile: only the lock that was judged goes.
    auto again = readFile(path);
    if (!again || *again != *held) break;
    (void)removeFile(path);
  }
  auto since = held ? heldSince(*held) : std::nullopt;
  return fail(Error(taken + (since ? " (" + *since + ")" : ""), std::make_shared<LockHeld>()));
}

}  // namespace

void setLockHolder(std::string_view what) { lockHolderKind() = std::string(what); }

Result<std::function<void()>> lockJob(const std::string& id) {
  return takeLock(stateDir(), lockPath(id), "this backup job is already running");
}

Result<std::function<void()>> lockBackgroundLoop() {
  return takeLock(homeDir(), joinPath(homeDir(), "loop.lock"),
                  "another background loop already works on this home folder");
}

std::optional<std::string> jobRunning(const std::string& id) {
  std::string path = lockPath(id);
  auto info = statPath(path);
  auto held = readFile(path);
  if (!info || !held || lockIsStale(*held, info->mtime.sec, timeNow().sec)) return std::nullopt;
  return heldSince(*held).value_or("since " + formatLocalMinutes(Time{info->mtime.sec, 0}));
}

}  // namespace ombrix
