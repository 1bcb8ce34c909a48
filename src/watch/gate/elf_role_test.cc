#include "watch/gate/elf_role.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/fd.h"

namespace {

// A file image: one header and its program headers right after it, then the
// interpreter's name when `interpreter` is set.
template <class Header, class Program>
std::string image(uint16_t type, uint64_t entry, const char* interpreter, uint16_t headers) {
  Header header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = sizeof(Header) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = type;
  header.e_entry = static_cast<decltype(header.e_entry)>(entry);
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Program);
  header.e_phnum = headers;
  Program program{};
  program.p_type = interpreter ? PT_INTERP : PT_LOAD;
  program.p_offset = sizeof header + sizeof program;
  program.p_filesz = interpreter ? std::strlen(interpreter) + 1 : 0;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&program), sizeof program);
  if (interpreter) bytes.append(interpreter, std::strlen(interpreter) + 1);
  return bytes;
}

std::string image64(uint16_t type, uint64_t entry, const char* interpreter, uint16_t headers = 1) {
  return image<Elf64_Ehdr, Elf64_Phdr>(type, entry, interpreter, headers);
}

std::string image32(uint16_t type, uint64_t entry, const char* interpreter) {
  return image<Elf32_Ehdr, Elf32_Phdr>(type, entry, interpreter, 1);
}

ReadAt over(const std::string& bytes) {
  return [bytes](uint64_t offset, size_t size) {
    return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
  };
}

constexpr char kLd[] = "/lib64/ld-linux-x86-64.so.2";

}  // namespace

TEST(ElfRole, TellsInterpretersFromPrograms) {
  struct Case {
    const char* fault;
    std::string bytes;
    ElfRole want;
  };
  const Case cases[] = {
      {"the dynamic loader itself taken for a program", image64(ET_DYN, 0x1000, nullptr),
       {.elf = true, .loader = true}},
      {"a 32-bit loader missed", image32(ET_DYN, 0x1000, nullptr), {.elf = true, .loader = true}},
      {"a position-independent program taken for a loader", image64(ET_DYN, 0x1000, kLd),
       {.elf = true, .interpreter = kLd}},
      {"a shared library without an entry taken for a loader", image64(ET_DYN, 0, nullptr),
       {.elf = true}},
      {"a static program taken for a loader", image64(ET_EXEC, 0x401000, nullptr), {.elf = true}},
      {"a script read as ELF", "#!/bin/sh\necho hi\n", {}},
      {"a header cut short read past its end", image64(ET_DYN, 0x1000, nullptr).substr(0, 40), {}},
      {"program headers missing read past the end",
       image64(ET_DYN, 0x1000, nullptr).substr(0, sizeof(Elf64_Ehdr)), {}},
      {"a header table claiming thousands of entries read", image64(ET_DYN, 0x1000, nullptr, 5000),
       {}},
  };
  for (const Case& c : cases) {
    ElfRole got = elfRole(over(c.bytes));
    EXPECT_EQ(got.elf, c.want.elf) << c.fault;
    EXPECT_EQ(got.loader, c.want.loader) << c.fault;
    EXPECT_EQ(got.interpreter, c.want.interpreter) << c.fault;
  }
}

// This test program names the host's interpreter, which is a loader.
TEST(ElfRole, ReadsTheHostsOwnFiles) {
  Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ElfRole program = elfRole(self.get());
  ASSERT_TRUE(program.elf);
  EXPECT_FALSE(program.loader);
  ASSERT_FALSE(program.interpreter.empty());
  Fd loader(::open(program.interpreter.c_str(), O_RDONLY | O_CLOEXEC));
  ElfRole interpreter = elfRole(loader.get());
  EXPECT_TRUE(interpreter.loader);
  EXPECT_TRUE(interpreter.interpreter.empty());
}
