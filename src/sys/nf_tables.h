#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

/// The nftables families whose tables the helper makes.
enum class NftFamily { inet, arp };

/// An nftables table: its family and name.
struct NftTable {
  NftFamily family;
  std::string_view name;
};

/// Whether the table exists in this network namespace, asked of the kernel
/// directly: a lookup, no transaction. True or false by the kernel's answer;
/// nothing when it could not be asked or gave an answer other than the table
/// or "no such table" (nf_tables not loaded, no right to ask, a name too
/// long), so that a caller then does what it would do without asking.
std::optional<bool> tableExists(NftTable table);

/// Loads `script` as one transaction, as `nft -f -` does: through libnftables
/// in this process, or by running `nft -f -` where that fails. Error: "nft:
/// <the tool's output, trimmed>".
Result<> nftScript(const std::string& script);

/// From now on nftScript only runs `nft -f -` in this process: for a process
/// that lives long, where the library's pages and the heap of its loads would
/// stay resident.
void nftScriptsByTool();

/// `text` in double quotes as nft reads it: backslash escapes for a double
/// quote, a backslash and every control character.
std::string nftQuoted(std::string_view text);

/// The family's name as nft reads it.
std::string_view familyName(NftFamily family);

/// Deletes those of the tables that exist, quietly, in one transaction.
void deleteTables(const std::vector<NftTable>& tables);
