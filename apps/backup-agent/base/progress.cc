#include "progress.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "output.h"
#include "platform/console.h"
#include "util/text.h"

namespace ombrix {

namespace {

std::string clock(double seconds) {
  auto s = static_cast<int64_t>(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  }
  return buf;
}

// The share done, when the totals give one that can be trusted: the lower
// of the shares of files and of bytes, so that one large file done early
// does not make the work look nearly over.
std::optional<double> shareDone(const Progress::View& v) {
  if (v.estimate && (v.files > v.totalFiles || v.bytes > v.totalBytes)) return std::nullopt;
  std::optional<double> share;
  for (auto [done, total] : {std::pair{v.files, v.totalFiles}, std::pair{v.bytes, v.totalBytes}}) {
    if (total <= 0) continue;
    double part = static_cast<double>(done) / static_cast<double>(total);
    share = share ? std::min(*share, part) : part;
  }
  return share;
}

constexpr size_t kMinNameColumns = 8;

}  // namespace

std::string statusLine(const Progress::View& v, double elapsed, int width, const ProgressWords& words) {
  std::optional<double> share = shareDone(v);
  std::string about = v.estimate ? "~" : "";
  std::vector<std::string> fields{clock(elapsed)};
  if (share) {
    // The work is over only when its command says so: never 100 % before.
    int percent = std::min(99, static_cast<int>(std::floor(*share * 100)));
    fields.push_back(about + std::to_string(percent) + "%");
  }
  bool totals = share.has_value();
  fields.push_back(std::to_string(v.files) + (totals && v.totalFiles > 0 ? " of " + about + std::to_string(v.totalFiles) : "") +
                   " " + words.items);
  fields.push_back(humanBytes(v.bytes) + (totals && v.totalBytes > 0 ? " of " + about + humanBytes(v.totalBytes) : ""));
  if (words.transferred) fields.push_back(humanBytes(v.transferred) + " " + words.transferred);
  if (elapsed >= 1) {
    // The bytes that crossed the line, when they are counted: unchanged
    // files looked at make no upload rate.
    int64_t moved = words.transferred ? v.transferred : v.bytes;
    fields.push_back(humanBytes(static_cast<int64_t>(static_cast<double>(moved) / elapsed)) + "/s");
  }
  if (!words.limit.empty()) fields.push_back("limit " + words.limit);
  if (elapsed >= 1 && share && *share > 0) fields.push_back(clock(elapsed * (1 - *share) / *share) + " left");
  std::string line = join(fields, "  ");
  size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  if (line.size() > room) return line.substr(0, room);  // the fields are ASCII
  size_t nameRoom = room - line.size();
  std::string name = terminalText(v.current);
  if (name.empty() || nameRoom < 2 + kMinNameColumns) return line;
  nameRoom -= 2;
  if (displayWidth(name) <= nameRoom) return line + "  " + name;
  // "..." in ASCII: a Windows console whose code page is not UTF-8 would
  // show an ellipsis as three characters, and the line would wrap.
  return line + "  ..." + std::string(lastColumns(name, nameRoom - 3));
}

namespace {

class ProcessTerminal : public Terminal {
 public:
  int width() override { return stderrTerminalWidth(); }
  void out(std::string_view text) override { writeOut(text); }
  void err(std::string_view text) override { writeErr(text); }
};

}  // namespace

Terminal& processTerminal() {
  static ProcessTerminal terminal;
  return terminal;
}

ProgressLine::ProgressLine(const Progress& progress, ProgressWords words, Terminal& terminal,
                           std::chrono::milliseconds redraw)
    : progress_(progress), words_(words), terminal_(terminal), redraw_(redraw) {
  if (terminal_.width() <= 0) return;
  routeBefore_ = routePrints(this);
  thread_ = std::thread([this] { run(); });
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    clear();
  }
  // Ended, the line is not drawn again: what comes through meanwhile
  // lands on a clear line.
  routePrints(routeBefore_);
  ending_.notify_all();
  thread_.join();
}

void ProgressLine::run() {
  std::unique_lock lock(mu_);
  while (!ending_.wait_for(lock, redraw_, [this] { return ended_; })) draw();
}

void ProgressLine::draw() {
  // Asked each time: a terminal made narrower would wrap a line drawn for
  // its old width, and every redraw would leave a copy above.
  int width = terminal_.width();
  if (width <= 1) return;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::string line = statusLine(progress_.view(), elapsed, width, words_);
  size_t room = static_cast<size_t>(width - 1);
  // Blanks to the end cover whatever a longer line before left there.
  line.resize(line.size() + room - std::min(displayWidth(line), room), ' ');
  terminal_.err("\r" + line);
  drawnColumns_ = room;
}

void ProgressLine::clear() {
  if (drawnColumns_ == 0) return;
  // No wider than the terminal is now, which would wrap.
  size_t columns = std::min<size_t>(drawnColumns_, static_cast<size_t>(std::max(terminal_.width() - 1, 0)));
  terminal_.err("\r" + std::string(columns, ' ') + "\r");
  drawnColumns_ = 0;
}

void ProgressLine::out(std::string_view text) {
  std::lock_guard lock(mu_);
  clear();
  terminal_.out(text);
}

void ProgressLine::err(std::string_view text) {
  std::lock_guard lock(mu_);
  clear();
  terminal_.err(text);
}

}  // namespace ombrix
