#pragma once

#include "tunnel/tunnel_system.h"

/// The tunnel's system on this host: the real tools, nft, files and rtnetlink.
class HostTunnelSystem : public TunnelSystem {
 public:
  Result<> run(const std::string& name, const std::vector<std::string>& args) override;
  Result<> runQuietly(const std::string& name, const std::vector<std::string>& args) override;
  std::string output(const std::string& name, const std::vector<std::string>& args) override;
  bool hasTool(const std::string& name) override;

  Result<> nftScript(const std::string& script) override;
  std::optional<bool> tableExists(NftTable table) override;
  void deleteTables(const std::vector<NftTable>& tables) override;

  Result<std::string> readFile(const std::string& path) override;
  Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) override;
  Result<> replaceFile(const std::string& path, const std::string& temp, std::string_view data,
                       mode_t mode) override;
  Result<> rewriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  std::string rewriteTemp(const std::string& path) override;
  Result<> removeFile(const std::string& path) override;
  bool makeDirectory(const std::string& path, mode_t mode) override;
  void removeDirectory(const std::string& path) override;
  FileLock lockFile(const std::string& path) override;

  std::optional<std::vector<PolicyRule>> policyRules(int family) override;
  std::optional<bool> tableHasRoutes(int family, uint32_t table) override;
  std::optional<bool> linkExists(const std::string& name) override;
};
