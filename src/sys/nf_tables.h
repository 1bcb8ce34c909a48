#pragma once

#include <optional>
#include <string_view>

/// Whether the inet-family nftables table `name` exists in this network
/// namespace, asked of the kernel directly: a lookup, no transaction. True or
/// false by the kernel's answer; nothing when it could not be asked or gave
/// an answer other than the table or "no such table" (nf_tables not loaded,
/// no right to ask, a name too long), so that a caller then does what it
/// would do without asking.
std::optional<bool> inetTableExists(std::string_view name);
