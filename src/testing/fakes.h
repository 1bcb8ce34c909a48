#pragma once

// Stand-ins for the outside world in the unit tests: the tunnel core on its
// control socket, the host as the bring-up and the teardown see it, and the
// host as the watcher sees it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "session/tunnel_host.h"
#include "sys/fd.h"
#include "sys/file.h"
#include "testing/test_support.h"
#include "tunnel/tunnel_system.h"
#include "watch/gate/exec_gate.h"
#include "watch/watcher.h"

/// The items, comma-separated.
inline std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// --- the tunnel's host -------------------------------------------------------

/// A host that records the steps carried out on it, in order, and fails
/// those in `failing`.
class FakeTunnelHost : public TunnelHost {
 public:
  std::set<Step> failing;
  std::vector<Step> done;

  Result<> carryOut(Step step) override {
    done.push_back(step);
    if (failing.contains(step)) return fail("step failed");
    return {};
  }
};

/// The routing, DNS and guard's host in memory. Every call that changes
/// something is logged in `calls` as one line: "run <tool> <args>",
/// "quietly <tool> <args>", "nft <script>", "delete <tables>", "write|replace|
/// rewrite <path> <mode>", "remove <path>", "mkdir <path>", "rmdir <path>",
/// "lock <path>". A call whose line starts with a key of `failing` fails
/// with its value; the looks answer from the fields below.
class FakeTunnelSystem : public TunnelSystem {
 public:
  std::map<std::string, std::string> failing;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> printed;  ///< a query's command line -> its output
  std::set<std::string> tools;
  std::set<std::string> tables;  ///< nft tables that stand, "inet korvelin_guard"
  std::vector<PolicyRule> rules4, rules6;
  std::set<int> routesIn;  ///< the families whose table 51820 holds routes
  bool linkThere = false;
  bool unknown = false;  ///< no look at the kernel gets an answer

  std::vector<std::string> calls;

  Result<> run(const std::string& name, const std::vector<std::string>& args) override {
    return effect("run " + commandLine(name, args));
  }
  Result<> runQuietly(const std::string& name, const std::vector<std::string>& args) override {
    return effect("quietly " + commandLine(name, args));
  }
  std::string output(const std::string& name, const std::vector<std::string>& args) override {
    auto found = printed.find(commandLine(name, args));
    return found == printed.end() ? "" : found->second;
  }
  bool hasTool(const std::string& name) override { return tools.contains(name); }

  Result<> nftScript(const std::string& script) override { return effect("nft " + script); }
  std::optional<bool> tableExists(NftTable table) override {
    if (unknown) return std::nullopt;
    return tables.contains(tableName(table));
  }
  void deleteTables(const std::vector<NftTable>& list) override {
    std::vector<std::string> names;
    for (const NftTable& table : list) names.push_back(tableName(table));
    (void)effect("delete " + joined(names));
  }

  Result<std::string> readFile(const std::string& path) override {
    auto found = files.find(path);
    if (found == files.end()) return fail("open " + path + ": No such file or directory");
    return found->second;
  }
  Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) override {
    return store("write", path, data, mode);
  }
  Result<> replaceFile(const std::string& path, const std::string&, std::string_view data,
                       mode_t mode) override {
    return store("replace", path, data, mode);
  }
  Result<> rewriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    return store("rewrite", path, data, mode);
  }
  std::string rewriteTemp(const std::string& path) override { return path + ".korvelin-new"; }
  Result<> removeFile(const std::string& path) override {
    if (auto done = effect("remove " + path); !done) return done;
    if (files.erase(path) == 0) return fail("remove " + path + ": No such file or directory");
    return {};
  }
  bool makeDirectory(const std::string& path, mode_t) override {
    return effect("mkdir " + path).has_value();
  }
  void removeDirectory(const std::string& path) override { (void)effect("rmdir " + path); }
  FileLock lockFile(const std::string& path) override {
    (void)effect("lock " + path);
    return {};
  }

  std::optional<std::vector<PolicyRule>> policyRules(int family) override {
    if (unknown) return std::nullopt;
    return family == AF_INET ? rules4 : rules6;
  }
  std::optional<bool> tableHasRoutes(int family, uint32_t) override {
    if (unknown) return std::nullopt;
    return routesIn.contains(family);
  }
  std::optional<bool> linkExists(const std::string&) override {
    if (unknown) return std::nullopt;
    return linkThere;
  }

 private:
  static std::string commandLine(const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const std::string& arg : args) line += " " + arg;
    return line;
  }
  static std::string tableName(NftTable table) {
    return std::string(familyName(table.family)) + " " + std::string(table.name);
  }
  Result<> store(const char* how, const std::string& path, std::string_view data, mode_t mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    if (auto done = effect(std::string(how) + " " + path + " " + octal); !done) return done;
    files[path] = std::string(data);
    return {};
  }
  Result<> effect(std::string line) {
    calls.push_back(line);
    for (const auto& [prefix, error] : failing)
      if (line.starts_with(prefix)) return fail(error);
    return {};
  }
};

// --- the tunnel core ---------------------------------------------------------

/// A scripted tunnel core on a unix socket: it accepts one connection, reads
/// the request up to its empty line, then plays `script` on the connection.
class FakeCore {
 public:
  using Script = std::function<void(int connection, const std::string& request)>;

  /// A core that listens `listenAfter` after its bind, as a real one does a
  /// moment after; until then a connect is refused.
  FakeCore(const std::string& path, Script script,
           std::chrono::milliseconds listenAfter = std::chrono::milliseconds(0))
      : path_(path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listenAfter.count() == 0) ::listen(listener_.get(), 4);
    thread_ = std::thread([this, script, listenAfter] {
      if (listenAfter.count() > 0) {
        std::this_thread::sleep_for(listenAfter);
        ::listen(listener_.get(), 4);
      }
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      std::string request;
      char c;
      while (request.find("\n\n") == std::string::npos && ::read(connection.get(), &c, 1) == 1)
        request += c;
      request_ = request;
      script(connection.get(), request);
    });
  }
  ~FakeCore() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }
  /// The request as the core received it; valid after the exchange.
  std::string request() const { return request_; }

  static void say(int connection, const std::string& text) {
    ssize_t n = ::write(connection, text.data(), text.size());
    (void)n;
  }

 private:
  std::string path_;
  Fd listener_;
  std::string request_;
  std::thread thread_;
};

// --- the watcher's host ------------------------------------------------------

// A scripted system for the watcher's tests: processes, a cgroup tree, nft
// and the status and origins files live in memory, and every call that
// changes something is logged. In a forked child the log also goes down a
// pipe, so that the parent can follow the loop.

inline const std::string kRoot = "/cg";
inline const std::string kDir = "/cg/korvelin-split";

/// One process as the fake /proc shows it.
struct FakeProc {
  std::string exe;
  int uid = 1000;
  pid_t parent = 1;
  std::string start = "100";
  std::string cgroup = "/user.slice/app.scope";
  bool listed = true;  ///< appears in the /proc listing
  std::string file;    ///< a real file that stands for its executable; none when empty
};

class FakeSystem : public ProcessFacts,
                   public GroupControl,
                   public SetControl,
                   public Feeds,
                   public SplitFiles,
                   public WatchClock,
                   public ProgramFiles {
 public:
  // The world as the watcher finds it.
  Result<splitRules> list;
  std::map<pid_t, FakeProc> procs;
  std::string dir = kDir;
  std::set<std::string> refusing;  ///< group directories that take no process
  OriginTable originsFile;
  std::optional<splitState> published;
  std::vector<std::string> resolved;
  Result<> nftResult;
  pid_t self = 4000;
  Clock::time_point clock = Clock::time_point(std::chrono::hours(1000));
  std::function<Error(BoundedQueue<pid_t>&, ChangeLog&)> execFeed;
  std::function<Error(BoundedQueue<dnsAnswer>&)> answerFeed;
  std::function<void()> whileLoading;  ///< runs once, inside the first loadSplit
  /// What a move into a group takes: a kernel that migrates slowly waits
  /// for an RCU grace period, some 12 ms.
  std::chrono::microseconds moveCost{};
  /// The program files there are: a path on this host -> a real file that
  /// stands for it. Those in `loaders` are program interpreters.
  std::map<std::string, std::string> programFiles;
  std::set<std::string> loaders;

  // What the watcher did.
  std::vector<std::string> calls;
  std::multiset<std::string> reads;  ///< "procUID 17": facts read per process
  int logFd = -1;

  std::vector<std::string> callsStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  Result<splitRules> loadSplit(const std::string& path) override {
    log("loadSplit " + path);
    if (whileLoading) std::exchange(whileLoading, nullptr)();
    return list;
  }
  std::string procExe(pid_t pid) override { return fact("procExe", pid, &FakeProc::exe, ""); }
  int procUID(pid_t pid) override { return fact("procUID", pid, &FakeProc::uid, -1); }
  pid_t procParent(pid_t pid) override { return fact("procParent", pid, &FakeProc::parent, 0); }
  std::string procStart(pid_t pid) override {
    return fact("procStart", pid, &FakeProc::start, "");
  }
  std::string procCgroup(pid_t pid) override {
    return fact("procCgroup", pid, &FakeProc::cgroup, "");
  }
  std::vector<pid_t> cgroupPIDs(const std::string& group) override {
    log("cgroupPIDs " + group);
    std::vector<pid_t> out;
    for (const auto& [pid, p] : procs)
      if (kRoot + p.cgroup == group) out.push_back(pid);
    return out;
  }
  std::vector<pid_t> processIDs() override {
    log("processIDs");
    std::vector<pid_t> out;
    for (const auto& [pid, p] : procs)
      if (p.listed) out.push_back(pid);
    return out;
  }
  std::string splitDir() override {
    log("splitDir");
    return dir;
  }
  Result<> writeProcs(const std::string& group, pid_t pid) override {
    log("writeProcs " + group + " " + std::to_string(pid));
    std::this_thread::sleep_for(moveCost);
    auto p = procs.find(pid);
    if (p == procs.end() || refusing.contains(group)) return fail("write refused");
    p->second.cgroup = group.substr(kRoot.size());
    return {};
  }
  OriginTable readOrigins() override {
    log("readOrigins");
    return originsFile;
  }
  void writeOrigins(const OriginTable& table) override {
    std::vector<std::string> lines;
    for (const auto& [pid, o] : table)
      lines.push_back(std::to_string(pid) + " " + o.start + " " + o.path);
    log("writeOrigins " + joined(lines));
    originsFile = table;
  }
  void appendOrigin(pid_t pid, const origin& from) override {
    log("appendOrigin " + std::to_string(pid) + " " + from.start + " " + from.path);
    originsFile[pid] = from;
  }
  void restoreOne(const std::string& root, pid_t pid, const std::string& path) override {
    log("restoreOne " + root + " " + std::to_string(pid) + " " + path);
    if (auto p = procs.find(pid); p != procs.end()) p->second.cgroup = path;
  }
  void restoreSplit() override { log("restoreSplit"); }
  Result<> nftAdd(const std::string& set, const std::vector<std::string>& elements,
                  const std::string& lifetime) override {
    if (elements.empty()) return {};
    log("nftAdd " + set + " " + joined(elements) + " " + lifetime);
    return nftResult;
  }
  void nftFlush(const std::string& set) override { log("nftFlush " + set); }
  std::vector<std::string> resolveAll(Clock::time_point,
                                      const std::vector<std::string>& domains) override {
    log("resolveAll " + joined(domains));
    return resolved;
  }
  void writeState(const splitState& s) override { log("writeState " + encodeState(s)); }
  std::optional<splitState> readState() override {
    log("readState");
    return published;
  }
  void removePidFile() override { log("removePidFile"); }
  Error procEvents(BoundedQueue<pid_t>& execs, ChangeLog& changes) override {
    log("procEvents");
    return execFeed ? execFeed(execs, changes) : idle();
  }
  Error dnsSnoop(BoundedQueue<dnsAnswer>& answers) override {
    log("dnsSnoop");
    return answerFeed ? answerFeed(answers) : idle();
  }
  pid_t getpid() override { return self; }
  Clock::time_point now() override { return clock; }
  size_t pick(size_t) override { return 0; }

  std::optional<FileFacts> runningFile(pid_t pid) override {
    auto p = procs.find(pid);
    if (p == procs.end() || p->second.file.empty()) return std::nullopt;
    return factsAt(p->second.file);
  }
  Fd openRunning(pid_t pid, const FileFacts& seen) override {
    Fd file(::open(procs[pid].file.c_str(), O_RDONLY | O_CLOEXEC));
    auto opened = fileFacts(file.get());
    if (!opened || opened->device != seen.device || opened->inode != seen.inode) return {};
    return file;
  }
  Fd openListed(const std::string& path) override {
    log("openListed " + path);
    auto found = programFiles.find(path);
    if (found == programFiles.end()) return {};
    return Fd(::open(found->second.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::optional<FileFacts> fileFacts(int fd) override {
    struct stat file{};
    if (fd < 0 || ::fstat(fd, &file) != 0) return std::nullopt;
    return FileFacts{file.st_dev, file.st_ino, S_ISREG(file.st_mode)};
  }
  bool isLoader(int, const FileFacts& file) override {
    for (const std::string& path : loaders) {
      auto loader = factsAt(programFiles[path]);
      if (loader && loader->device == file.device && loader->inode == file.inode) return true;
    }
    return false;
  }
  Result<Child> startGate(const std::string& program) override {
    log("startGate " + program);
    return spawnGate(program);
  }

  /// A feed that hears nothing, like a socket on a quiet host.
  static Error idle() {
    for (;;) ::pause();
  }

 private:
  static std::optional<FileFacts> factsAt(const std::string& real) {
    struct stat file{};
    if (::stat(real.c_str(), &file) != 0) return std::nullopt;
    return FileFacts{file.st_dev, file.st_ino, S_ISREG(file.st_mode)};
  }

  template <class T>
  T fact(const char* what, pid_t pid, T FakeProc::*field, std::type_identity_t<T> unknown) {
    reads.insert(std::string(what) + " " + std::to_string(pid));
    auto p = procs.find(pid);
    return p == procs.end() ? unknown : p->second.*field;
  }

  // Tasks log too, so the log has a lock of its own.
  void log(std::string line) {
    std::lock_guard lock(logMutex_);
    if (logFd >= 0) {
      std::string out = line + "\n";
      ssize_t n = ::write(logFd, out.data(), out.size());
      (void)n;
    }
    calls.push_back(std::move(line));
  }
  std::mutex logMutex_;
};

/// The watcher's loop on a FakeSystem in a forked child. The parent follows
/// the child's calls through the log pipe; the child is killed if a test
/// leaves it running.
class WatcherChild {
 public:
  /// `ready`: the socket end the watcher announces its readiness on, if any.
  WatcherChild(FakeSystem& fake, WatchPeriods periods = {}, const std::string& gateProgram = "",
               int ready = -1) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      readEnd.reset();
      fake.logFd = writeEnd.get();
      int err = ::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(err, STDERR_FILENO);
      runWatcher(fake, "/home/u/list.json", periods, gateProgram, Fd(ready));
    }
    log_ = std::move(readEnd);
  }
  ~WatcherChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// Reads the child's calls until one starts with `prefix`; false when the
  /// log ends first, or nothing comes for a long while (a hung loop).
  bool waitFor(std::string_view prefix) {
    for (;;) {
      std::string line;
      if (!nextLine(line)) return false;
      if (line.starts_with(prefix)) return true;
    }
  }
  /// Reads the child's calls until `done` holds for all seen so far.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::string line;
    while (!done(seen_))
      if (!nextLine(line)) return false;
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  /// Reads the rest of the log, then gives the exit status (-1 unless exited).
  int exitStatus() {
    std::string line;
    while (nextLine(line)) {
    }
    int status = 0;
    pid_t reaped = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& seen() const { return seen_; }
  std::string stderrText() const { return readFile(stderr_).value_or(""); }

 private:
  bool nextLine(std::string& line) {
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_.push_back(line);
        return true;
      }
      pollfd p{.fd = log_.get(), .events = POLLIN};
      if (::poll(&p, 1, 20000) != 1) return false;
      char chunk[4096];
      ssize_t n = ::read(log_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  TempDir temp_;
  std::string stderr_ = temp_.file("stderr");
  pid_t pid_ = -1;
  Fd log_;
  std::string buffer_;
  std::vector<std::string> seen_;
};
