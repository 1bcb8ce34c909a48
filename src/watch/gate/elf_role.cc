#include "watch/gate/elf_role.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace {

// More program headers than any linker writes; a file claiming more is not
// read further.
constexpr size_t kMaxHeaders = 256;
// PATH_MAX: the kernel refuses a longer interpreter name.
constexpr size_t kMaxInterpreter = 4096;

template <class T>
bool take(const std::string& bytes, size_t at, T& out) {
  if (at > bytes.size() || bytes.size() - at < sizeof out) return false;
  std::memcpy(&out, bytes.data() + at, sizeof out);
  return true;
}

constexpr unsigned char kOwnOrder = std::endian::native == std::endian::little ? ELFDATA2LSB
                                                                                : ELFDATA2MSB;

template <class Header, class Program>
ElfRole roleOf(const ReadAt& read, const std::string& start) {
  Header header;
  if (!take(start, 0, header) || header.e_phentsize != sizeof(Program) ||
      header.e_phnum > kMaxHeaders)
    return {};
  std::string table = read(header.e_phoff, size_t{header.e_phnum} * sizeof(Program));
  ElfRole role{.elf = true};
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Program program;
    if (!take(table, i * sizeof program, program)) return {};
    if (program.p_type != PT_INTERP) continue;
    std::string name = read(program.p_offset, std::min<size_t>(program.p_filesz, kMaxInterpreter));
    role.interpreter = name.substr(0, name.find('\0'));
  }
  // The kernel maps an interpreter as ET_DYN and jumps to its entry; a
  // shared library has no use for an entry, and a program that names an
  // interpreter is not one itself.
  role.loader = header.e_type == ET_DYN && header.e_entry != 0 && role.interpreter.empty();
  return role;
}

}  // namespace

ElfRole elfRole(const ReadAt& read) {
  std::string start = read(0, sizeof(Elf64_Ehdr));
  if (start.size() < EI_NIDENT || std::memcmp(start.data(), ELFMAG, SELFMAG) != 0 ||
      static_cast<unsigned char>(start[EI_DATA]) != kOwnOrder)
    return {};
  switch (start[EI_CLASS]) {
    case ELFCLASS64:
      return roleOf<Elf64_Ehdr, Elf64_Phdr>(read, start);
    case ELFCLASS32:
      return roleOf<Elf32_Ehdr, Elf32_Phdr>(read, start);
    default:
      return {};
  }
}

ElfRole elfRole(int fd) {
  return elfRole([fd](uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    ssize_t n;
    do {
      n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  });
}
