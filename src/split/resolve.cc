#include "split/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "sys/address.h"

namespace {

constexpr size_t kSlots = 8;

struct Lookups;

// Each name is looked up once per family, and each family has its own 8
// slots and walks the names in list order, so that a name's A and AAAA
// questions go out together and 8 names take one round trip.
// The library reports a lookup of both families only once both answers are
// in, and a resolver that drops or delays AAAA queries (home routers do)
// would hold every slot until the library's own retries; asked apart, with
// slots apart, an A answer counts when it arrives and silent AAAA queries
// hold only the AAAA slots.
struct Family {
  Lookups* lookups;
  int family;
  size_t next = 0;     // the first name whose lookup of this family has not started
  size_t running = 0;  // slots taken
};

// What the lookups of one call share. The channel runs every lookup on the
// calling thread, so its callbacks never race and no lock is needed. Each
// lookup's callback gets its family, which points back at the record, so the
// record must not move while lookups run.
struct Lookups {
  const std::vector<std::string>& names;
  Clock::time_point deadline;
  ares_channel channel = nullptr;
  Family families[2] = {{this, AF_INET}, {this, AF_INET6}};
  bool starting = false;
  std::vector<std::string> result;
  std::unordered_set<std::string> taken;
  std::map<ares_socket_t, short> sockets;  // the channel's sockets and the events they wait for

  size_t running() const { return families[0].running + families[1].running; }
};

void finished(void* arg, int status, int, ares_addrinfo* answer);

// c-ares reads a name of digits and three dots as an address, leading zeros
// and all ("8.8.8.08" gives 8.8.8.8), without asking anyone. The list holds
// such an entry because it is not an address, so it goes to the resolver as
// a name: a final dot keeps c-ares from taking it for one and names the same
// domain.
std::string asName(const std::string& name) {
  bool numeric = name.find_first_not_of("0123456789.") == std::string::npos;
  return numeric ? name + "." : name;
}

// Gives free slots to the next lookups, the A and AAAA of a name side by
// side. A lookup answered from the hosts file ends inside ares_getaddrinfo,
// and its callback lands here again: the loop that is already running takes
// its slot, so the calls do not nest.
void startLookups(Lookups& lookups) {
  if (lookups.starting) return;
  lookups.starting = true;
  ares_addrinfo_hints hints{};
  // Addresses in the order of the answer; sorting them would probe a route to
  // each one with a socket of its own, and the order carries no meaning here.
  hints.ai_flags = ARES_AI_NOSORT;
  // A lookup that gets its slot after the deadline is not started at all.
  for (bool started = true; started;) {
    started = false;
    for (Family& family : lookups.families) {
      if (family.running == kSlots || family.next == lookups.names.size()) continue;
      if (Clock::now() >= lookups.deadline) break;
      ++family.running;
      started = true;
      hints.ai_family = family.family;
      std::string name = asName(lookups.names[family.next++]);
      ares_getaddrinfo(lookups.channel, name.c_str(), nullptr, &hints, finished, &family);
    }
  }
  lookups.starting = false;
}

// The address of an answer's entry as text when it is useful: IPv4 dotted
// (mapped IPv6 included), other IPv6 in compressed form.
std::optional<std::string> usefulText(const sockaddr* address) {
  std::span<const uint8_t> bytes;
  if (address->sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    bytes = std::span(reinterpret_cast<const uint8_t*>(&v4), 4);
  } else if (address->sa_family == AF_INET6) {
    bytes = std::span(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, 16);
  }
  if (!usefulIP(bytes)) return std::nullopt;
  return addressText(bytes);
}

void merge(Lookups& lookups, const ares_addrinfo& answer) {
  for (const ares_addrinfo_node* node = answer.nodes; node != nullptr; node = node->ai_next) {
    auto text = usefulText(node->ai_addr);
    if (text && lookups.taken.insert(*text).second) lookups.result.push_back(*text);
  }
}

// A finished lookup hands its slot on at once, so 8 stay in flight while
// names wait, instead of the next ones starting only after a whole turn of the
// poll loop. Lookups cancelled at the end start nothing.
void finished(void* arg, int status, int, ares_addrinfo* answer) {
  auto* family = static_cast<Family*>(arg);
  --family->running;
  if (status == ARES_SUCCESS && answer != nullptr) merge(*family->lookups, *answer);
  if (answer != nullptr) ares_freeaddrinfo(answer);
  if (status != ARES_ECANCELLED && status != ARES_EDESTRUCTION) startLookups(*family->lookups);
}

void socketState(void* arg, ares_socket_t fd, int readable, int writable) {
  auto& sockets = static_cast<Lookups*>(arg)->sockets;
  if (!readable && !writable) {
    sockets.erase(fd);
    return;
  }
  sockets[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
}

// A channel of its own per call; destroying it closes every socket it opened.
class Channel {
 public:
  Channel(Lookups& lookups, const std::string& servers) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    options.sock_state_cb = socketState;
    options.sock_state_cb_data = &lookups;
    int mask = ARES_OPT_SOCK_STATE_CB;
    char dnsOnly[] = "b";
    if (!servers.empty()) {
      options.flags = ARES_FLAG_NOSEARCH;
      options.lookups = dnsOnly;
      mask |= ARES_OPT_FLAGS | ARES_OPT_LOOKUPS;
    }
    if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
      channel_ = nullptr;
      return;
    }
    if (!servers.empty() && ares_set_servers_ports_csv(channel_, servers.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel_);
      channel_ = nullptr;
    }
  }
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// Waits for the channel's sockets until its next retry time or the deadline,
// whichever comes first, and lets it handle what happened.
void step(ares_channel channel, Lookups& lookups, Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  timeval most{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
  timeval buffer;
  const timeval* wait = ares_timeout(channel, &most, &buffer);
  int timeout = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
  if (timeout < 0) timeout = 0;
  std::vector<pollfd> fds;
  for (auto [fd, events] : lookups.sockets) fds.push_back(pollfd{fd, events, 0});
  if (::poll(fds.data(), fds.size(), timeout) > 0) {
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      bool in = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool out = p.revents & POLLOUT;
      ares_process_fd(channel, in ? p.fd : ARES_SOCKET_BAD, out ? p.fd : ARES_SOCKET_BAD);
    }
  }
  ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and timeouts
}

std::vector<std::string> resolveNames(Clock::time_point deadline,
                                      const std::vector<std::string>& names,
                                      const std::string& servers) {
  Lookups lookups{.names = names, .deadline = deadline};
  Channel channel(lookups, servers);
  if (channel.get() == nullptr) return {};
  lookups.channel = channel.get();
  // Every finished lookup starts the next one itself, so none is in flight
  // only when all have been started or the deadline has passed.
  startLookups(lookups);
  while (lookups.running() > 0 && Clock::now() < deadline) step(channel.get(), lookups, deadline);
  // Whatever still waits gives up now; its callback runs before the channel goes.
  ares_cancel(channel.get());
  return std::move(lookups.result);
}

std::vector<std::string> withTwins(const std::vector<std::string>& domains) {
  std::vector<std::string> names;
  for (const std::string& domain : domains) {
    names.push_back(domain);
    names.push_back("www." + domain);
  }
  return names;
}

}  // namespace

std::vector<std::string> resolveAll(Clock::time_point deadline,
                                    const std::vector<std::string>& domains) {
  return resolveAllWith(deadline, domains, "");
}

std::vector<std::string> resolveAllWith(Clock::time_point deadline,
                                        const std::vector<std::string>& domains,
                                        const std::string& servers) {
  if (domains.empty()) return {};
  return resolveNames(deadline, withTwins(domains), servers);
}
