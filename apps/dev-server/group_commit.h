// Commits the work of concurrent callers together, as LevelDB's writers
// do: the caller at the head of the queue runs its own part and every part
// queued behind it in one transaction, while callers that come meanwhile
// queue up for the next one. Each caller returns with the result of the
// commit that carried its part: nothing is answered before it is
// committed, and a failed commit fails every part in it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "util/error.h"

namespace devserver {

class GroupCommit {
 public:
  // One caller's work inside the group's transaction.
  using Part = std::function<ombrix::Status()>;
  // Runs the parts in one transaction: all of them take effect or none.
  using Commit = std::function<ombrix::Status(const std::vector<const Part*>& parts)>;

  explicit GroupCommit(Commit commit) : commit_(std::move(commit)) {}

  // Blocks until `part` was committed, alone or with others. Any thread.
  ombrix::Status run(const Part& part);

  // The callers waiting behind the commit under way, for tests.
  size_t queued();

 private:
  struct Waiter;

  Commit commit_;
  std::mutex mu_;
  std::deque<Waiter*> queue_;  // the head commits; the rest wait
  size_t committing_ = 0;      // the size of the group under way
};

}  // namespace devserver
