#include "tunnel/profile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/address.h"
#include "sys/fd.h"
#include "sys/line_reader.h"
#include "sys/secret.h"
#include "sys/strings.h"

namespace {

// A key given twice replaces the first; the old value is wiped before the
// new one may take its place or move it.
void setValue(std::map<std::string, std::string>& table, const std::string& key,
              std::string_view value) {
  std::string& slot = table[key];
  wipe(slot);
  slot = value;
}

// What the lines before leave for the next one.
struct ParseState {
  std::string section;
  bool addressSeen = false;
};

// Address lines add up as if they were one comma-separated value: the first
// item of the first line stays the address (trimmed, so a blank before the
// comma never reaches `ip address add`), and the first IPv6 item of any line
// is the IPv6 address.
void addAddresses(profile& p, ParseState& state, std::string_view value) {
  if (!state.addressSeen) p.address = trimSpace(splitAll(value, ',').front());
  state.addressSeen = true;
  if (!p.address6.empty()) return;
  for (auto& item : listItems(value)) {
    if (!isIPv6Text(item)) continue;
    p.address6 = item;
    return;
  }
}

void interfaceLine(profile& p, ParseState& state, const std::string& key, std::string_view value) {
  if (key == "dns") {
    for (auto& server : listItems(value)) p.dns.push_back(server);
  } else if (key == "mtu") {
    p.mtu = value;
  } else if (key == "address") {
    addAddresses(p, state, value);
  } else {
    setValue(p.iface, key, value);
  }
}

// Users split AllowedIPs over several lines (IPv4 and IPv6 apart, say), also
// over the [Peer] sections that all land in one table: dropping an earlier
// line would send its prefixes around the tunnel, so the lines add up.
void peerLine(profile& p, const std::string& key, std::string_view value) {
  std::string& slot = p.peer[key];
  if (key == "allowedips" && !slot.empty()) {
    if (!value.empty()) slot.append(", ").append(value);
  } else {
    setValue(p.peer, key, value);
  }
}

void profileLine(profile& p, ParseState& state, std::string_view line) {
  line = trimSpace(line.substr(0, line.find('#')));
  if (line.empty()) return;
  if (line.front() == '[') {
    state.section = lowerAscii(line);
    return;
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key = lowerAscii(trimSpace(line.substr(0, eq)));
  std::string_view value = trimSpace(line.substr(eq + 1));
  if (state.section == "[interface]") interfaceLine(p, state, key, value);
  if (state.section == "[peer]") peerLine(p, key, value);
}

// Editors on some systems save UTF-8 with a byte order mark, which would
// otherwise hide the first section header.
std::string_view skipByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

// A peer without allowed IPs would make a tunnel that routes nothing while
// it is reported up: all traffic would leave in clear.
bool complete(const profile& p) {
  return !p.address.empty() && !valueOf(p.iface, "privatekey").empty() &&
         !valueOf(p.peer, "publickey").empty() &&
         !listItems(valueOf(p.peer, "allowedips")).empty();
}

// Root opens what the caller names, and opening is not always harmless: a
// device's driver acts on its open (a watchdog arms), a FIFO's open waits for
// a writer. The name is looked up once into a descriptor that opens nothing
// (O_PATH); only a regular file is then opened for reading, through that
// descriptor, so no other file can take its place in between.
Result<Fd> openProfile(const std::string& path) {
  Fd found(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st;
  if (!found || ::fstat(found.get(), &st) != 0) return std::unexpected(sysError("open", path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(sysError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string same = "/proc/self/fd/" + std::to_string(found.get());
  Fd fd(::open(same.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open", path, errno));
  return fd;
}

}  // namespace

Result<profile> parseConfig(const std::string& path) {
  auto fd = openProfile(path);
  if (!fd) return std::unexpected(fd.error());
  LineReader reader(fd->get(), path);
  profile p;
  ParseState state;
  for (bool first = true;; first = false) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    std::string_view text = **line;
    profileLine(p, state, first ? skipByteOrderMark(text) : text);
    wipe(**line);
  }
  if (!complete(p)) return fail("профиль неполный");
  return p;
}

bool isFull(const profile& p) {
  for (auto& item : listItems(valueOf(p.peer, "allowedips")))
    if (item == "0.0.0.0/0") return true;
  return false;
}

bool takesAllIPv6(const profile& p) {
  for (auto& item : listItems(valueOf(p.peer, "allowedips")))
    if (item == "::/0") return true;
  return false;
}


std::vector<std::string> listItems(std::string_view value) {
  std::vector<std::string> items;
  for (auto piece : splitAll(value, ',')) {
    piece = trimSpace(piece);
    if (!piece.empty()) items.emplace_back(piece);
  }
  return items;
}

const std::string& valueOf(const std::map<std::string, std::string>& table,
                           const std::string& key) {
  static const std::string kNone;
  auto it = table.find(key);
  return it == table.end() ? kNone : it->second;
}

profile::~profile() {
  for (auto [table, key] : {std::pair{&iface, "privatekey"}, {&peer, "presharedkey"}})
    if (auto it = table->find(key); it != table->end()) wipe(it->second);
}
