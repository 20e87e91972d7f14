// How far a long command has come, and its one live status line on a
// terminal. The work (walk, uploads, restore, verify) only counts into a
// `Progress`, which costs an atomic addition per file or chunk; the
// command shows it through a `ProgressLine`, which draws from a thread of
// its own a few times a second, and only when standard error is a
// terminal: anywhere else the output stays exactly what it is without it.
// Names are measured in terminal columns and shown as terminalText gives
// them (util/text.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "output.h"

namespace ombrix {

// Counters that one thread of the work (and the uploader's workers, for
// `transfer`) update and the status line reads from another. All inline:
// the units that count need nothing else of this one.
class Progress {
 public:
  // The totals of the whole work; `estimate` when they are only a guess
  // (a backup's from the files of its last run).
  void expect(int64_t files, int64_t bytes, bool estimate) {
    std::lock_guard lock(mu_);
    totalFiles_ = files, totalBytes_ = bytes, estimate_ = estimate;
  }
  // The file (or chunk) in hand.
  void start(std::string_view name) {
    std::lock_guard lock(mu_);
    current_.assign(name);
  }
  // Bytes of the file in hand are done (read, written or checked).
  void advance(int64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // The file in hand is done.
  void finish() { files_.fetch_add(1, std::memory_order_relaxed); }
  // Bytes sent to the server (a backup) or written to disk (a restore).
  void transfer(int64_t bytes) { transferred_.fetch_add(bytes, std::memory_order_relaxed); }

  struct View {
    int64_t files = 0, bytes = 0, transferred = 0;
    int64_t totalFiles = 0, totalBytes = 0;  // 0: not known
    bool estimate = false;
    std::string current;
  };
  View view() const {
    View view{files_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed),
              transferred_.load(std::memory_order_relaxed)};
    std::lock_guard lock(mu_);
    view.totalFiles = totalFiles_, view.totalBytes = totalBytes_, view.estimate = estimate_;
    view.current = current_;
    return view;
  }

 private:
  std::atomic<int64_t> files_{0}, bytes_{0}, transferred_{0};
  mutable std::mutex mu_;  // guards what follows
  int64_t totalFiles_ = 0, totalBytes_ = 0;
  bool estimate_ = false;
  std::string current_;
};

// The words of one command's status line.
struct ProgressWords {
  const char* items;        // what is counted: "files", "chunks"
  const char* transferred;  // "uploaded", "written"; nullptr: not shown
  std::string limit;        // the rate's limit ("5 MB/s"); empty: none
};

// The status line for `view` after `elapsed` seconds, at most `width` - 1
// columns (the last column is left free so that no console wraps): the
// time, the share done and the time left when the totals allow them, the
// counts, the rate (of the bytes transferred where they are counted, else
// of the bytes done) and its limit, and the file in hand (control
// characters escaped), shortened from the left to fit.
// A share from an estimate that the work has outgrown is not shown, and
// neither is 100 % before the work is over.
std::string statusLine(const Progress::View& view, double elapsed, int width, const ProgressWords& words);

// The terminal a status line is drawn on, apart so that tests can give
// their own.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Its width in columns now (the user may change it at any time); 0 when
  // standard error is not a terminal.
  virtual int width() = 0;
  // Standard output and standard error, each text written whole.
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
};
// The process's own: the terminal of standard error (platform/console.h).
Terminal& processTerminal();

// The live status line on the terminal's standard error, redrawn every
// `redraw` at the width the terminal has then, and cleared when it ends.
// While it is drawn, printOut and printErr of every thread go through
// `out` and `err`, which clear the line first; the next redraw brings it
// back. Without a terminal it draws nothing, and `out` and `err` print
// exactly what they are given.
class ProgressLine : private PrintRoute {
 public:
  static constexpr std::chrono::milliseconds kRedraw{250};

  ProgressLine(const Progress& progress, ProgressWords words, Terminal& terminal = processTerminal(),
               std::chrono::milliseconds redraw = kRedraw);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void out(std::string_view text) override;
  void err(std::string_view text) override;

 private:
  void run();
  // REQUIRES: mu_.
  void draw();
  void clear();

  const Progress& progress_;
  const ProgressWords words_;
  Terminal& terminal_;
  const std::chrono::milliseconds redraw_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::condition_variable ending_;
  bool ended_ = false;
  size_t drawnColumns_ = 0;  // of the line on the screen now; 0: none
  PrintRoute* routeBefore_ = nullptr;
  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace ombrix
