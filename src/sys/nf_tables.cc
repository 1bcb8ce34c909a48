#include "sys/nf_tables.h"

#include <dlfcn.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "sys/netlink.h"
#include "sys/process.h"
#include "sys/strings.h"

namespace {

constexpr size_t kHeader = NLMSG_ALIGN(sizeof(nlmsghdr)) + NLMSG_ALIGN(sizeof(nfgenmsg));
constexpr uint16_t kNftables = NFNL_SUBSYS_NFTABLES << 8;
constexpr uint32_t kSequence = 1;

// The request NFT_MSG_GETTABLE for one table. The acknowledgement asked for
// ends the answer in an error message whether or not the table exists.
uint8_t familyNumber(NftFamily family) {
  return family == NftFamily::arp ? NFPROTO_ARP : NFPROTO_INET;
}

std::string request(NftTable table) {
  std::string_view name = table.name;
  size_t attr = NLA_HDRLEN + name.size() + 1;
  std::string m(kHeader + NLA_ALIGN(attr), '\0');
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(m.size());
  header.nlmsg_type = kNftables | NFT_MSG_GETTABLE;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header.nlmsg_seq = kSequence;
  nfgenmsg family{};
  family.nfgen_family = familyNumber(table.family);
  family.version = NFNETLINK_V0;
  nlattr tableName{};
  tableName.nla_len = static_cast<uint16_t>(attr);
  tableName.nla_type = NFTA_TABLE_NAME;
  std::memcpy(m.data(), &header, sizeof header);
  std::memcpy(m.data() + NLMSG_ALIGN(sizeof header), &family, sizeof family);
  std::memcpy(m.data() + kHeader, &tableName, sizeof tableName);
  std::memcpy(m.data() + kHeader + NLA_HDRLEN, name.data(), name.size());
  return m;
}

// The functions of libnftables that a load uses.
struct Nftables {
  decltype(&nft_ctx_new) ctxNew;
  decltype(&nft_ctx_free) ctxFree;
  decltype(&nft_ctx_buffer_output) bufferOutput;
  decltype(&nft_ctx_buffer_error) bufferError;
  decltype(&nft_run_cmd_from_buffer) runBuffer;
};

template <typename F>
void symbol(void* library, const char* name, F& to) {
  to = reinterpret_cast<F>(::dlsym(library, name));
}

// Opened on the first load and kept for the life of the process: most runs
// of the helper (status, down on a clean host) load nothing and so map none
// of its six libraries, and a process maps them once however often it loads.
const Nftables* nftables() {
  static const std::optional<Nftables> loaded = []() -> std::optional<Nftables> {
    void* library = ::dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    Nftables f{};
    symbol(library, "nft_ctx_new", f.ctxNew);
    symbol(library, "nft_ctx_free", f.ctxFree);
    symbol(library, "nft_ctx_buffer_output", f.bufferOutput);
    symbol(library, "nft_ctx_buffer_error", f.bufferError);
    symbol(library, "nft_run_cmd_from_buffer", f.runBuffer);
    if (f.ctxNew && f.ctxFree && f.bufferOutput && f.bufferError && f.runBuffer) return f;
    ::dlclose(library);
    return std::nullopt;
  }();
  return loaded ? &*loaded : nullptr;
}

// The nft tool is a front end of libnftables, so its own file on PATH means
// that the library does what running it would. Any other nft found first
// (a wrapper of the administrator's, or none at all) is run as before.
constexpr const char* kPackagedNft = "/usr/sbin/nft";

std::atomic<bool> toolOnly{false};

// Loads `script` as one transaction through libnftables, its output and
// errors kept in the context and dropped. A context is made per load (some
// microseconds): its netlink socket is not close-on-exec, so none stays open
// for a child to inherit, and none holds a stale cache between loads. One
// load at a time, since the library's first context sets up global state.
// NFT_CTX_DEFAULT and no include path of ours: the library reads only what
// nft reads (its name tables below /etc, the environment passed on to nft).
// libxtables, which the library initialises, ends a process whose real and
// effective user differ, so such a process runs the tool instead.
bool loadInProcess(const std::string& script) {
  if (toolOnly || ::getuid() != ::geteuid() || findExecutable("nft") != kPackagedNft) return false;
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  const Nftables* lib = nftables();
  if (!lib) return false;
  nft_ctx* context = lib->ctxNew(NFT_CTX_DEFAULT);
  if (!context) return false;
  bool loaded = lib->bufferOutput(context) == 0 && lib->bufferError(context) == 0 &&
                lib->runBuffer(context, script.c_str()) == 0;
  lib->ctxFree(context);
  return loaded;
}

}  // namespace

std::optional<bool> tableExists(NftTable table) {
  if (table.name.empty() || table.name.size() >= NFT_TABLE_MAXNAMELEN) return std::nullopt;
  std::string message = request(table);
  NetlinkAsk kernel(NETLINK_NETFILTER);
  if (!kernel.ok() || !kernel.send(message)) return std::nullopt;

  // The table's description (NFT_MSG_NEWTABLE) when it exists, then the
  // acknowledgement: an error message with 0, or with the error alone.
  bool found = false;
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    auto got = kernel.receive(buffer);
    if (!got) return std::nullopt;
    size_t length = got->size();
    for (size_t at = 0; length - at >= sizeof(nlmsghdr);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > length - at) return std::nullopt;
      at += std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), length - at);
      if (h->nlmsg_seq != kSequence) continue;
      if (h->nlmsg_type == (kNftables | NFT_MSG_NEWTABLE)) {
        found = true;
      } else if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error == 0) return found;
        if (error == -ENOENT) return false;
        return std::nullopt;
      }
    }
  }
}

// In-process first, the tool where that fails in any way. The kernel applies
// a transaction whole or not at all, and a script the library refuses is not
// sent, so a failed load changed nothing and the tool meets the state the
// load met: its run gives the error, and every diagnostic stays the tool's
// own (the library's texts name no input file, the tool's name its stdin).
Result<> nftScript(const std::string& script) {
  if (loadInProcess(script)) return {};
  SpawnOptions options{.in = Stream::pipe, .out = Stream::pipe, .errToOut = true};
  auto ran = runCaptured({"nft", "-f", "-"}, script, options, std::nullopt);
  if (ran && ran->status.success()) return {};
  return fail("nft: " + std::string(ran ? trimSpace(ran->out) : ""));
}

void nftScriptsByTool() { toolOnly = true; }

std::string nftQuoted(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string_view familyName(NftFamily family) {
  return family == NftFamily::arp ? "arp" : "inet";
}

// Every teardown deletes the tables, and most find none: every bring-up
// clears first. An nft run that finds nothing still costs a transaction
// that the kernel aborts after an RCU wait, long on an idle host, so the
// kernel is asked first and nft runs unless it said there is no table.
// Tables deleted together cost one such wait, not one each. A table that
// the kernel could not be asked about is declared before it is deleted, so
// that its absence fails nothing of the transaction.
void deleteTables(const std::vector<NftTable>& tables) {
  std::string script;
  for (const NftTable& table : tables) {
    auto exists = tableExists(table);
    if (exists == false) continue;
    std::string name = std::string(familyName(table.family)) + " " + std::string(table.name);
    if (!exists) script += "table " + name + " {}\n";
    script += "delete table " + name + "\n";
  }
  if (script.empty()) return;
  (void)nftScript(script);
}
