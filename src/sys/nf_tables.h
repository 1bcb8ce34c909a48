#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

/// Whether the inet-family nftables table `name` exists in this network
/// namespace, asked of the kernel directly: a lookup, no transaction. True or
/// false by the kernel's answer; nothing when it could not be asked or gave
/// an answer other than the table or "no such table" (nf_tables not loaded,
/// no right to ask, a name too long), so that a caller then does what it
/// would do without asking.
std::optional<bool> inetTableExists(std::string_view name);

/// Runs `nft -f -` on `script` as one transaction. Error: "nft: <its output, trimmed>".
Result<> nftScript(const std::string& script);

/// Deletes the inet-family table `name`, quietly, whether or not it exists.
void deleteInetTable(std::string_view name);
