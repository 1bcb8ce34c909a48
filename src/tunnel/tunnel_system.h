#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/file.h"
#include "sys/nf_tables.h"
#include "sys/rtnetlink.h"

/// What the tunnel's routing, DNS takeover and guard run, load, write or
/// look at on the host: the real one (host_tunnel_system.h), or a fake in
/// the unit tests that records it.
class TunnelSystem {
 public:
  virtual ~TunnelSystem() = default;

  // The tools.
  /// Runs a tool with its output and diagnostics on our own streams (as `run`).
  virtual Result<> run(const std::string& name, const std::vector<std::string>& args) = 0;
  /// Runs a tool with its output and diagnostics dropped (as `runQuietly`).
  virtual Result<> runQuietly(const std::string& name, const std::vector<std::string>& args) = 0;
  /// A query tool's standard output, trimmed (as `output`).
  virtual std::string output(const std::string& name, const std::vector<std::string>& args) = 0;
  /// Whether a tool of that name is on the search path.
  virtual bool hasTool(const std::string& name) = 0;

  // nftables.
  /// Loads `script` in one transaction (as `nftScript`).
  virtual Result<> nftScript(const std::string& script) = 0;
  /// Whether the table exists; nothing when that cannot be told.
  virtual std::optional<bool> tableExists(NftTable table) = 0;
  /// Deletes those of the tables that exist, quietly, in one transaction.
  virtual void deleteTables(const std::vector<NftTable>& tables) = 0;

  // Files (as in sys/file.h).
  virtual Result<std::string> readFile(const std::string& path) = 0;
  virtual Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  virtual Result<> replaceFile(const std::string& path, const std::string& temp,
                               std::string_view data, mode_t mode) = 0;
  virtual Result<> rewriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
  /// The temporary that rewriteFile uses for `path` (beside the file it finally names).
  virtual std::string rewriteTemp(const std::string& path) = 0;
  virtual Result<> removeFile(const std::string& path) = 0;
  /// True when the directory stands afterwards: made with `mode`, or there already.
  virtual bool makeDirectory(const std::string& path, mode_t mode) = 0;
  /// Removes an empty directory; a failure is the caller's to ignore.
  virtual void removeDirectory(const std::string& path) = 0;
  /// Waits for the lock on `path` (as FileLock::take).
  virtual FileLock lockFile(const std::string& path) = 0;

  // The kernel's routing state, asked through rtnetlink (as in sys/rtnetlink.h).
  virtual std::optional<std::vector<PolicyRule>> policyRules(int family) = 0;
  virtual std::optional<bool> tableHasRoutes(int family, uint32_t table) = 0;
  virtual std::optional<bool> linkExists(const std::string& name) = 0;
};
