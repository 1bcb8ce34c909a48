#pragma once

// The `ip` commands of the bring-up and the teardown as rtnetlink requests: the same message
// the tool would send, without starting a process for it.

#include <string>
#include <vector>

/// What became of an `ip` command sent directly.
enum class IpSent {
  done,     ///< the kernel carried it out
  refused,  ///< the kernel refused it (nothing changed), or gave no answer
  unsent,   ///< not a command of those below, or the kernel could not be asked
};

/// Sends `ip ARGS` to the kernel as the one request the tool would make of
/// it, for the forms the bring-up and the teardown run:
///   [-4|-6] address add ADDRESS[/BITS] dev LINK
///   link set mtu MTU up dev LINK
///   [-4|-6] route add|replace default|PREFIX dev LINK [table TABLE]
///   -4|-6 route add unreachable default metric METRIC table TABLE
///   -4|-6 rule add|del [not] fwmark MARK table TABLE
///   -4|-6 rule add|del table TABLE suppress_prefixlength BITS
/// with numbers in decimal and TABLE a number or "main". Anything else is
/// left unsent, for the tool to run, and so is everything where the ip
/// found first on the search path is not iproute2's own.
IpSent sendIpCommand(const std::vector<std::string>& args);
