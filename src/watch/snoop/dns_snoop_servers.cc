#include "watch/snoop/dns_snoop_servers.h"

#include <sys/stat.h>

#include <algorithm>

#include "sys/address.h"
#include "sys/file.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of a line, up to a comment.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size() || line[at] == '#' || line[at] == ';') break;
    size_t end = at;
    while (end < line.size() && !blank(line[end])) ++end;
    found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

std::optional<DnsServer> serverOf(std::string_view word) {
  if (auto v4 = parseIpv4(word)) return DnsServer{mappedIPv4(v4->data()), false};
  if (auto v6 = parseIpv6(word.substr(0, word.find('%')))) return DnsServer{*v6, true};
  return std::nullopt;
}

}  // namespace

std::vector<DnsServer> resolvConfServers(std::string_view text) {
  std::vector<DnsServer> servers;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    auto line = words(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.size() < 2 || line[0] != "nameserver") continue;
    if (auto server = serverOf(line[1])) servers.push_back(*server);
  }
  return servers;
}

ResolverFiles::ResolverFiles(std::vector<std::string> paths) {
  for (auto& path : paths) sources_.push_back({std::move(path), std::nullopt, {}});
}

ResolverFiles::Stamp ResolverFiles::stampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A file rewritten in place within one tick of the file system's clock and
// to the same size would go unseen; resolv.conf writers replace the file
// (a new inode) or change its length with its servers.
bool ResolverFiles::refresh(Clock::time_point now) {
  if (looked_ && now - *looked_ < kRecheck) return false;
  looked_ = now;
  bool changed = false;
  for (Source& source : sources_) {
    Stamp stamp = stampOf(source.path);
    if (source.stamp == stamp) continue;
    source.stamp = stamp;
    auto text = readFile(source.path);
    source.servers = text ? resolvConfServers(*text) : std::vector<DnsServer>{};
    changed = true;
  }
  return changed && gather();
}

bool ResolverFiles::gather() {
  std::vector<DnsServer> all;
  for (const Source& source : sources_)
    for (const DnsServer& server : source.servers)
      if (std::find(all.begin(), all.end(), server) == all.end()) all.push_back(server);
  if (all == servers_) return false;
  servers_ = std::move(all);
  return true;
}
