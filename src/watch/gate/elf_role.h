#pragma once

#include <cstdint>
#include <functional>
#include <string>

/// What an executable file's ELF headers say about who else runs it.
struct ElfRole {
  bool elf = false;          ///< an ELF file of this host's byte order
  bool loader = false;       ///< a program interpreter: position-independent,
                             ///< with an entry point and no interpreter of its own
  std::string interpreter;   ///< the program interpreter it names; empty for none
};

/// Reads up to `size` bytes at `offset`; fewer (or none) at the file's end
/// or on an error.
using ReadAt = std::function<std::string(uint64_t offset, size_t size)>;

/// The role of the file that `read` reads: from its ELF header, its program
/// headers and its PT_INTERP segment. A file that is no ELF, or one whose
/// headers do not fit together, has no role (`elf` false).
ElfRole elfRole(const ReadAt& read);

/// The role of the open file `fd`, read with pread.
ElfRole elfRole(int fd);
