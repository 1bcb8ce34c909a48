#pragma once

#include <unistd.h>

#include <random>

#include "watch/watcher_system.h"

/// The watcher's system on this host: the split setup's operations on the real
/// /proc, cgroup file system, nft and /run files, and the kernel's feeds.
class HostSystem : public ProcessFacts,
                   public GroupControl,
                   public SetControl,
                   public Feeds,
                   public SplitFiles,
                   public WatchClock,
                   public ProgramFiles {
 public:
  std::vector<pid_t> processIDs() override;
  std::string procExe(pid_t pid) override;
  int procUID(pid_t pid) override;
  pid_t procParent(pid_t pid) override;
  std::string procStart(pid_t pid) override;
  std::string procCgroup(pid_t pid) override;
  pid_t getpid() override;

  std::string splitDir() override;
  std::vector<pid_t> cgroupPIDs(const std::string& dir) override;
  Result<> writeProcs(const std::string& dir, pid_t pid) override;
  OriginTable readOrigins() override;
  void writeOrigins(const OriginTable& table) override;
  void appendOrigin(pid_t pid, const origin& from) override;
  void restoreOne(const std::string& root, pid_t pid, const std::string& path) override;
  void restoreSplit() override;

  Result<> nftAdd(const std::string& set, const std::vector<std::string>& elements,
                  const std::string& lifetime) override;
  void nftFlush(const std::string& set) override;

  Error procEvents(BoundedQueue<pid_t>& execs, ChangeLog& changes) override;
  Error dnsSnoop(BoundedQueue<dnsAnswer>& answers) override;
  std::vector<std::string> resolveAll(Clock::time_point deadline,
                                      const std::vector<std::string>& domains) override;

  Result<splitRules> loadSplit(const std::string& path) override;
  void writeState(const splitState& state) override;
  std::optional<splitState> readState() override;
  void removePidFile() override;

  Clock::time_point now() override;
  size_t pick(size_t count) override;

  std::optional<FileFacts> runningFile(pid_t pid) override;
  Fd openRunning(pid_t pid, const FileFacts& seen) override;
  Fd openListed(const std::string& path) override;
  std::optional<FileFacts> fileFacts(int fd) override;
  bool isLoader(int fd, const FileFacts& file) override;
  Result<Child> startGate(const std::string& program) override;

 private:
  std::minstd_rand chance_{std::random_device{}()};
  // Asked once for every process of every scan, and each getpid is a system
  // call. The watcher keeps its ID for life: it never forks itself, and the
  // children it spawns exec at once.
  pid_t self_ = ::getpid();
};
