#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

/// The processes that the kernel reported changed since the loop last
/// looked: born, exec'd, given another UID, or ended. While the report is
/// whole, a process missing from it runs the same executable as the same
/// user as at the last scan, so the scan may keep its verdict on it. The
/// feed's thread adds; the loop takes.
class ChangeLog {
 public:
  /// More changes than this between two scans are not worth keeping: the
  /// next scan is a full one instead.
  static constexpr size_t kMaxPids = size_t{1} << 16;

  struct Taken {
    std::vector<pid_t> pids;  ///< in the order reported, with repeats
    bool whole = false;       ///< every change since the last take is in `pids`
  };

  /// The feed hears every change from now on. The report becomes whole at
  /// the next take, so the scan after that take is the first to rely on it.
  void listening();
  /// The feed missed changes; with `forGood` it hears nothing more either.
  void lost(bool forGood);
  /// Records changed processes; beyond kMaxPids the report is lost instead.
  void add(std::span<const pid_t> pids);
  /// What changed since the last take, and whether that is all of it.
  Taken take();

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  bool listening_ = false;
  bool whole_ = false;
};
