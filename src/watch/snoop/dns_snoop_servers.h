#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/clock.h"
#include "watch/snoop/query_table.h"

// The DNS servers whose answers the snooper believes: those that this host's
// resolver and the helper itself ask, as the resolv.conf files name them.

/// A DNS server's address and its family.
struct DnsServer {
  NetAddress address{};  ///< IPv4 in its IPv4-mapped form
  bool v6 = false;
  bool operator==(const DnsServer&) const = default;
};

/// The servers of a resolv.conf text's "nameserver" lines, in order. Other
/// lines, comments and words that are no address are passed over; an IPv6
/// address's zone is dropped, and IPv4-mapped text names an IPv4 server, as
/// the resolver then sends IPv4.
std::vector<DnsServer> resolvConfServers(std::string_view text);

/// The servers named by a few resolv.conf files, read again when a file
/// changes. A file that is missing or unreadable names none.
class ResolverFiles {
 public:
  /// The files are looked at no more often than this. The watcher starts
  /// before `up` points the host's DNS at the tunnel's servers and `up`
  /// returns once the watcher is ready, so the servers of the takeover must
  /// be seen within a moment of it: the queries a program sends as soon as
  /// `up` returns go to them.
  static constexpr std::chrono::milliseconds kRecheck{100};

  explicit ResolverFiles(std::vector<std::string> paths);

  /// Looks at the files once kRecheck has passed since the last look (at the
  /// first call in any case) and reads again those whose inode, size or
  /// modification time changed. True when the servers changed.
  bool refresh(Clock::time_point now);
  /// Every server the files name, each once.
  const std::vector<DnsServer>& servers() const { return servers_; }

 private:
  // What stat tells of a file; all zero for one that is not there.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  struct Source {
    std::string path;
    std::optional<Stamp> stamp;  // none before the first look
    std::vector<DnsServer> servers;
  };

  static Stamp stampOf(const std::string& path);
  bool gather();

  std::vector<Source> sources_;
  std::vector<DnsServer> servers_;
  std::optional<Clock::time_point> looked_;
};
