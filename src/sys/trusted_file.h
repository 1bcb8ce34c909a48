#pragma once

// A file that root may run: one that no user can have put where it is or
// changed since. Root runs what it is told to run, so the file, every
// directory on the way to it and every directory on the way through a
// symbolic link must be root's and writable by no one else.

#include <expected>
#include <string>

#include "sys/fd.h"

/// Why a path does not lead to a trusted file.
struct Untrusted {
  enum class Fault {
    lookup,      ///< a component could not be looked up: `err` says why
    owner,       ///< `where` is not root's
    writable,    ///< others than root may write `where` (its group or everyone)
    notRegular,  ///< the path ends at `where`, which is no regular file
  };
  Fault fault;
  std::string where;  ///< the file or directory at fault, as the walk reached it
  int err = 0;
};

/// Opens (O_PATH, close-on-exec) the regular file that `path` leads to when
/// it is root's and writable by no one else, through directories that are
/// all the same. A symbolic link is followed only from such a directory, and
/// its target is walked from "/" or from that directory by the same test;
/// ".." is a step to a directory like any other. Every component is opened
/// without following it, relative to the directory already checked, so what
/// was checked is what is opened. `root` stands for "/" (tests pass a
/// scratch directory; it is checked like every other directory).
std::expected<Fd, Untrusted> openTrusted(const std::string& path, const Fd& root);

/// openTrusted from the real "/".
std::expected<Fd, Untrusted> openTrusted(const std::string& path);
