#include "sys/runner.h"

#include "sys/process.h"
#include "sys/strings.h"

namespace {

std::vector<std::string> commandLine(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<> runWith(const std::string& name, const std::vector<std::string>& args,
                 const SpawnOptions& options, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto child = Child::spawn(commandLine(name, args), options);
  if (!child) return std::unexpected(child.error());
  auto status = child->waitUntil(deadline);
  if (!status) {
    // Only the tool itself is killed; what it started is its own business.
    child->kill();
    status = child->wait();
  }
  if (status->success()) return {};
  if (Clock::now() >= deadline) return fail(name + ": превышен тайм-аут");
  return fail(status->text());
}

}  // namespace

Result<> run(const std::string& name, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) {
  return runWith(name, args, {}, limit);
}

Result<> runQuietly(const std::string& name, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  SpawnOptions quiet{.in = Stream::null, .out = Stream::null, .err = Stream::null};
  return runWith(name, args, quiet, limit);
}

std::string output(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  SpawnOptions options{.out = Stream::pipe, .err = Stream::null};
  auto captured = runCaptured(commandLine(name, args), "", options, Clock::now() + limit);
  if (!captured) return "";
  return std::string(trimSpace(captured->out));
}
