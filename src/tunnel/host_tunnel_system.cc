// The tunnel's edges to the host, bound in one place: the tool runs of the
// routing, the DNS takeover and the guard, their nft loads, their files and
// the kernel's routing state they look at.

#include "tunnel/host_tunnel_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/ip_request.h"
#include "sys/process.h"
#include "sys/runner.h"

// The ip commands of the bring-up and the teardown go to the kernel directly,
// a process start less each. One that the kernel refuses runs as the tool
// after all: a refused request changed nothing, so the tool meets the same
// state, fails the same way and says why in its own words, as before.
Result<> HostTunnelSystem::run(const std::string& name, const std::vector<std::string>& args) {
  if (name == "ip" && sendIpCommand(args) == IpSent::done) return {};
  return ::run(name, args);
}
Result<> HostTunnelSystem::runQuietly(const std::string& name,
                                      const std::vector<std::string>& args) {
  if (name == "ip" && sendIpCommand(args) == IpSent::done) return {};
  return ::runQuietly(name, args);
}
std::string HostTunnelSystem::output(const std::string& name,
                                     const std::vector<std::string>& args) {
  return ::output(name, args);
}
bool HostTunnelSystem::hasTool(const std::string& name) {
  return findExecutable(name).has_value();
}

Result<> HostTunnelSystem::nftScript(const std::string& script) { return ::nftScript(script); }
std::optional<bool> HostTunnelSystem::tableExists(NftTable table) { return ::tableExists(table); }
void HostTunnelSystem::deleteTables(const std::vector<NftTable>& tables) {
  ::deleteTables(tables);
}

Result<std::string> HostTunnelSystem::readFile(const std::string& path) {
  return ::readFile(path);
}
Result<> HostTunnelSystem::writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return ::writeFile(path, data, mode);
}
Result<> HostTunnelSystem::replaceFile(const std::string& path, const std::string& temp,
                                       std::string_view data, mode_t mode) {
  return ::replaceFile(path, temp, data, mode);
}
Result<> HostTunnelSystem::rewriteFile(const std::string& path, std::string_view data,
                                       mode_t mode) {
  return ::rewriteFile(path, data, mode);
}
std::string HostTunnelSystem::rewriteTemp(const std::string& path) { return ::rewriteTemp(path); }
Result<> HostTunnelSystem::removeFile(const std::string& path) { return ::removeFile(path); }
bool HostTunnelSystem::makeDirectory(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}
void HostTunnelSystem::removeDirectory(const std::string& path) { (void)::rmdir(path.c_str()); }
FileLock HostTunnelSystem::lockFile(const std::string& path) { return FileLock::take(path); }

std::optional<std::vector<PolicyRule>> HostTunnelSystem::policyRules(int family) {
  return ::policyRules(family);
}
std::optional<bool> HostTunnelSystem::tableHasRoutes(int family, uint32_t table) {
  return ::tableHasRoutes(family, table);
}
std::optional<bool> HostTunnelSystem::linkExists(const std::string& name) {
  return ::linkExists(name);
}
