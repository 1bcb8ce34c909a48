#include "watch/proc_events.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "sys/fd.h"

namespace {

// Messages are read and written as bytes at the offsets of the kernel's
// structures rather than through them: in a datagram the process event starts
// 36 bytes in, short of the 8-byte alignment its timestamp asks for.
constexpr size_t netlinkHeader = NLMSG_ALIGN(sizeof(nlmsghdr));
// Offsets in a connector message, which follows the netlink header.
constexpr size_t connectorIdx = offsetof(cn_msg, id) + offsetof(cb_id, idx);
constexpr size_t connectorVal = offsetof(cn_msg, id) + offsetof(cb_id, val);
constexpr size_t connectorLen = offsetof(cn_msg, len);
constexpr size_t connectorData = offsetof(cn_msg, data);
// Offsets of a process event, which is the connector message's data.
constexpr size_t eventWhat = connectorData + offsetof(proc_event, what);
constexpr size_t execTgid = connectorData + offsetof(proc_event, event_data.exec.process_tgid);
constexpr size_t execPayload = execTgid + sizeof(__kernel_pid_t);  // up to and including the tgid
// The subscription: netlink header, connector message and the listen operation.
constexpr size_t listenOp = netlinkHeader + connectorData;
constexpr size_t subscriptionSize = listenOp + sizeof(uint32_t);
constexpr size_t receiveBuffer = 65536;

static_assert(sizeof(proc_cn_mcast_op) == sizeof(uint32_t));
static_assert(sizeof(__kernel_pid_t) == sizeof(uint32_t));

uint32_t host32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], sizeof v);
  return v;
}

template <class T>
void put(std::span<uint8_t> b, size_t at, T v) {
  std::memcpy(&b[at], &v, sizeof v);
}

std::optional<pid_t> execPid(std::span<const uint8_t> payload) {
  if (payload.size() < execPayload) return std::nullopt;
  if (host32(payload, connectorIdx) != CN_IDX_PROC || host32(payload, connectorVal) != CN_VAL_PROC ||
      host32(payload, eventWhat) != proc_event::PROC_EVENT_EXEC)
    return std::nullopt;
  // The thread-group ID, not the thread's ID: a non-main thread may call exec,
  // and the process is what gets captured.
  return static_cast<pid_t>(host32(payload, execTgid));
}

// Netlink message, connector message and the listen operation in host byte order.
std::array<uint8_t, subscriptionSize> subscription(pid_t self) {
  std::array<uint8_t, subscriptionSize> m{};
  put<uint32_t>(m, offsetof(nlmsghdr, nlmsg_len), subscriptionSize);
  put<uint16_t>(m, offsetof(nlmsghdr, nlmsg_type), NLMSG_DONE);
  put<uint32_t>(m, offsetof(nlmsghdr, nlmsg_pid), static_cast<uint32_t>(self));
  put<uint32_t>(m, netlinkHeader + connectorIdx, CN_IDX_PROC);
  put<uint32_t>(m, netlinkHeader + connectorVal, CN_VAL_PROC);
  put<uint16_t>(m, netlinkHeader + connectorLen, sizeof(uint32_t));
  put<uint32_t>(m, listenOp, PROC_CN_MCAST_LISTEN);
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

}  // namespace

void parseProcEvents(std::span<const uint8_t> datagram, std::vector<pid_t>& pids) {
  pids.clear();
  size_t offset = 0;
  while (datagram.size() - offset >= netlinkHeader) {
    size_t length = host32(datagram, offset + offsetof(nlmsghdr, nlmsg_len));
    size_t aligned = (length + 3) & ~size_t{3};
    if (length < netlinkHeader || aligned > datagram.size() - offset) {
      pids.clear();
      return;
    }
    auto payload = datagram.subspan(offset + netlinkHeader, length - netlinkHeader);
    if (auto pid = execPid(payload)) pids.push_back(*pid);
    offset += aligned;
  }
}

Error procEvents(BoundedQueue<pid_t>& pids) {
  auto socket = subscribe();
  if (!socket) {
    auto elsewhere = subscribeInInitialNamespace();
    if (!elsewhere) return socket.error();
    socket = std::move(elsewhere);
  }
  std::vector<uint8_t> buffer(receiveBuffer);
  std::vector<pid_t> execs;
  execs.reserve(16);
  for (;;) {
    sockaddr_nl sender{};
    socklen_t senderSize = sizeof sender;
    ssize_t n = ::recvfrom(socket->get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (n < 0) {
      // ENOBUFS: the kernel dropped events for want of room in the socket; the
      // next scan finds those processes, so reading on is all there is to do.
      if (errno == EINTR || errno == ENOBUFS) continue;
      return sysError("recvfrom", "", errno);
    }
    // Besides the kernel (port ID 0), any process of the network namespace
    // with CAP_NET_ADMIN may send to this socket's port; only the kernel
    // reports execs, and a stream of other datagrams would crowd real
    // events out of the queue.
    if (sender.nl_pid != 0) continue;
    parseProcEvents(std::span(buffer.data(), static_cast<size_t>(n)), execs);
    for (pid_t pid : execs) pids.tryPush(pid);
  }
}
