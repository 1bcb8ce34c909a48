#include "watch/change_log.h"

void ChangeLog::listening() {
  std::lock_guard lock(mutex_);
  listening_ = true;
}

void ChangeLog::lost(bool forGood) {
  std::lock_guard lock(mutex_);
  whole_ = false;
  pids_.clear();
  if (forGood) listening_ = false;
}

void ChangeLog::add(std::span<const pid_t> pids) {
  std::lock_guard lock(mutex_);
  // A report that is not whole is not read: the next scan reads everything.
  if (!whole_ || pids.empty()) return;
  if (pids_.size() + pids.size() > kMaxPids) {
    whole_ = false;
    pids_.clear();
    return;
  }
  pids_.insert(pids_.end(), pids.begin(), pids.end());
}

ChangeLog::Taken ChangeLog::take() {
  std::lock_guard lock(mutex_);
  Taken taken{std::move(pids_), whole_};
  pids_.clear();
  whole_ = listening_;
  return taken;
}
