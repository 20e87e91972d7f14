#include "group_commit.h"

#include <condition_variable>

namespace devserver {

struct GroupCommit::Waiter {
  const Part* part;
  ombrix::Status result;
  bool done = false;
  std::condition_variable wake;
};

ombrix::Status GroupCommit::run(const Part& part) {
  Waiter self{&part};
  std::unique_lock lock(mu_);
  queue_.push_back(&self);
  self.wake.wait(lock, [&] { return self.done || queue_.front() == &self; });
  if (self.done) return self.result;

  std::vector<Waiter*> group(queue_.begin(), queue_.end());
  std::vector<const Part*> parts;
  for (Waiter* w : group) parts.push_back(w->part);
  committing_ = group.size();
  lock.unlock();
  ombrix::Status result = commit_(parts);
  lock.lock();
  committing_ = 0;
  for (Waiter* w : group) {
    queue_.pop_front();
    w->result = result;
    w->done = true;
    w->wake.notify_one();
  }
  if (!queue_.empty()) queue_.front()->wake.notify_one();
  return result;
}

size_t GroupCommit::queued() {
  std::lock_guard lock(mu_);
  return queue_.size() - committing_;
}

}  // namespace devserver
