#include "watch/proc_events.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "sys/fd.h"
#include "sys/scheduling.h"

namespace {

// Messages are read and written as bytes at the offsets of the kernel's
// structures rather than through them: in a datagram the process event starts
// 36 bytes in, short of the 8-byte alignment its timestamp asks for.
constexpr size_t kNetlinkHeader = NLMSG_ALIGN(sizeof(nlmsghdr));
// Offsets in a connector message, which follows the netlink header.
constexpr size_t kConnectorIdx = offsetof(cn_msg, id) + offsetof(cb_id, idx);
constexpr size_t kConnectorVal = offsetof(cn_msg, id) + offsetof(cb_id, val);
constexpr size_t kConnectorLen = offsetof(cn_msg, len);
constexpr size_t kConnectorData = offsetof(cn_msg, data);
// Offsets of a process event, which is the connector message's data.
constexpr size_t kEventWhat = kConnectorData + offsetof(proc_event, what);
// Exec, UID and exit events all start with the acting thread and its process.
constexpr size_t kActorPid = kConnectorData + offsetof(proc_event, event_data.exec.process_pid);
constexpr size_t kActorTgid = kConnectorData + offsetof(proc_event, event_data.exec.process_tgid);
constexpr size_t kChildPid = kConnectorData + offsetof(proc_event, event_data.fork.child_pid);
constexpr size_t kChildTgid = kConnectorData + offsetof(proc_event, event_data.fork.child_tgid);
// The subscription: netlink header, connector message and the listen operation.
constexpr size_t kListenOp = kNetlinkHeader + kConnectorData;
constexpr size_t kSubscriptionSize = kListenOp + sizeof(uint32_t);
constexpr size_t kReceiveBuffer = 65536;
// The socket's kernel queue: room for a few thousand events, so that a burst
// of forks and execs while the feed's thread waits for a CPU costs no full scan.
constexpr int kKernelQueue = 1 << 20;
// The kernel reports events with the PIDs of the initial PID namespace
// (whose /proc entry has this fixed inode number); only there are they the
// PIDs this process sees in /proc.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;

static_assert(sizeof(proc_cn_mcast_op) == sizeof(uint32_t));
static_assert(sizeof(__kernel_pid_t) == sizeof(uint32_t));
static_assert(offsetof(proc_event, event_data.id.process_tgid) ==
              offsetof(proc_event, event_data.exec.process_tgid));
static_assert(offsetof(proc_event, event_data.exit.process_pid) ==
              offsetof(proc_event, event_data.exec.process_pid));
static_assert(offsetof(proc_event, event_data.exit.process_tgid) ==
              offsetof(proc_event, event_data.exec.process_tgid));

uint32_t host32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], sizeof v);
  return v;
}

template <class T>
void put(std::span<uint8_t> b, size_t at, T v) {
  std::memcpy(&b[at], &v, sizeof v);
}

// Whether the payload holds the first `need` bytes of a process event.
bool isProcEvent(std::span<const uint8_t> payload, size_t need) {
  return payload.size() >= need && host32(payload, kConnectorIdx) == CN_IDX_PROC &&
         host32(payload, kConnectorVal) == CN_VAL_PROC;
}

// The pid field at `at` (a 4-byte field), when the payload holds it.
std::optional<pid_t> pidAt(std::span<const uint8_t> payload, size_t at) {
  if (!isProcEvent(payload, at + sizeof(__kernel_pid_t))) return std::nullopt;
  return static_cast<pid_t>(host32(payload, at));
}

// Files one event under its thread-group ID: a non-main thread may exec, and
// the process is what gets captured. A new thread, or the end of a thread
// other than the main one, changes nothing that a scan reads.
void fileEvent(std::span<const uint8_t> payload, ProcReport& report) {
  if (!isProcEvent(payload, kEventWhat + sizeof(uint32_t))) return;
  uint32_t what = host32(payload, kEventWhat);
  auto actor = pidAt(payload, kActorTgid);
  if (what == proc_event::PROC_EVENT_EXEC && actor) {
    report.execs.push_back(*actor);
    report.changed.push_back(*actor);
  } else if (what == proc_event::PROC_EVENT_UID && actor) {
    report.changed.push_back(*actor);
  } else if (what == proc_event::PROC_EVENT_EXIT && actor && pidAt(payload, kActorPid) == actor) {
    report.changed.push_back(*actor);
  } else if (what == proc_event::PROC_EVENT_FORK) {
    auto child = pidAt(payload, kChildTgid);
    if (child && pidAt(payload, kChildPid) == child) report.changed.push_back(*child);
  }
}

// Netlink message, connector message and the listen operation in host byte order.
std::array<uint8_t, kSubscriptionSize> subscription(pid_t self) {
  std::array<uint8_t, kSubscriptionSize> m{};
  put<uint32_t>(m, offsetof(nlmsghdr, nlmsg_len), kSubscriptionSize);
  put<uint16_t>(m, offsetof(nlmsghdr, nlmsg_type), NLMSG_DONE);
  put<uint32_t>(m, offsetof(nlmsghdr, nlmsg_pid), static_cast<uint32_t>(self));
  put<uint32_t>(m, kNetlinkHeader + kConnectorIdx, CN_IDX_PROC);
  put<uint32_t>(m, kNetlinkHeader + kConnectorVal, CN_VAL_PROC);
  put<uint16_t>(m, kNetlinkHeader + kConnectorLen, sizeof(uint32_t));
  put<uint32_t>(m, kListenOp, PROC_CN_MCAST_LISTEN);
  return m;
}

Result<Fd> subscribe() {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return std::unexpected(sysError("socket", "", errno));
  sockaddr_nl local{.nl_family = AF_NETLINK, .nl_pid = 0, .nl_groups = CN_IDX_PROC};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(sysError("bind", "", errno));
  auto message = subscription(::getpid());
  sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pid = 0, .nl_groups = 0};
  if (::sendto(fd.get(), message.data(), message.size(), 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(sysError("sendto", "", errno));
  return fd;
}

// The kernel sends process events only to sockets of the initial network
// namespace. A watcher that serves another namespace still sees and captures
// every process of the host (/proc and the cgroups are not per namespace), so
// this thread alone steps into the initial namespace to open its socket there.
// kthreadd (PID 2) always lives there and, unlike an init that is shielded
// from inspection, lets root open its namespace.
Result<Fd> subscribeInInitialNamespace() {
  Fd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!own) return std::unexpected(sysError("open", "/proc/thread-self/ns/net", errno));
  for (const char* initial : {"/proc/1/ns/net", "/proc/2/ns/net"}) {
    Fd ns(::open(initial, O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) continue;
    auto socket = subscribe();
    (void)::setns(own.get(), CLONE_NEWNET);
    if (socket) return socket;
  }
  return fail("no initial network namespace");
}

Error readEvents(int socket, BoundedQueue<pid_t>& execs, ChangeLog& changes) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  ProcReport report;
  report.execs.reserve(16);
  report.changed.reserve(16);
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderSize = sizeof sender;
    ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped events for want of room in the socket.
      // The next scan reads every process again and so finds what they told.
      if (errno == ENOBUFS) {
        changes.lost(false);
        continue;
      }
      return sysError("recvfrom", "", errno);
    }
    // Besides the kernel (port ID 0), any process of the network namespace
    // with CAP_NET_ADMIN may send to this socket's port; only the kernel
    // reports processes, and a stream of other datagrams would crowd real
    // events out of the queue.
    if (sender.nl_pid != 0) continue;
    parseProcEvents(std::span(buffer.data(), static_cast<size_t>(n)), report);
    for (pid_t pid : report.execs) execs.tryPush(pid);
    changes.add(report.changed);
  }
}

}  // namespace

void parseProcEvents(std::span<const uint8_t> datagram, ProcReport& report) {
  report.execs.clear();
  report.changed.clear();
  size_t offset = 0;
  while (datagram.size() - offset >= kNetlinkHeader) {
    size_t length = host32(datagram, offset + offsetof(nlmsghdr, nlmsg_len));
    size_t aligned = (length + 3) & ~size_t{3};
    if (length < kNetlinkHeader || aligned > datagram.size() - offset) {
      report.execs.clear();
      report.changed.clear();
      return;
    }
    fileEvent(datagram.subspan(offset + kNetlinkHeader, length - kNetlinkHeader), report);
    offset += aligned;
  }
}

bool eventsNameOurProcesses() {
  struct stat ns {};
  return ::stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino == kInitialPidNamespace;
}

Error procEvents(BoundedQueue<pid_t>& execs, ChangeLog& changes) {
  // An exec is captured in a race with the program's first connection; on a
  // busy machine the default slice lets this thread wait milliseconds for
  // its turn after the kernel has queued the event.
  (void)preferShortSlices();
  auto socket = subscribe();
  if (!socket) {
    auto elsewhere = subscribeInInitialNamespace();
    if (!elsewhere) return socket.error();
    socket = std::move(elsewhere);
  }
  (void)::setsockopt(socket->get(), SOL_SOCKET, SO_RCVBUFFORCE, &kKernelQueue, sizeof kKernelQueue);
  if (eventsNameOurProcesses()) changes.listening();
  Error ended = readEvents(socket->get(), execs, changes);
  changes.lost(true);
  return ended;
}
