#!/usr/bin/env python3
"""Runs korvelin-helper the way a desktop client should call it.

    client_up.py HELPER ACTION [OPERAND...]

Prints each line the action wrote, with where it came from: "out" for
standard output; on standard error "helper" for the helper's own KORVELIN
lines and "tool" for the words of ip, sysctl, resolvectl, nft and the core.
Ends with the helper's exit status.
"""
import subprocess
import sys
import tempfile


def helper_run(helper, *operands):
    """Runs one action; gives its exit status, its output lines and its error lines."""
    # The core that up starts, and the split watcher, inherit the helper's
    # standard output and error and keep them for as long as the tunnel is
    # up: a pipe would not reach its end then. A file holds everything up
    # wrote once up has exited, and the exit status is what we wait for.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([helper, *operands], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err).returncode
        return status, lines_of(out), lines_of(err)


def lines_of(file):
    file.seek(0)
    return file.read().decode("utf-8", errors="replace").splitlines()


def main():
    status, out, err = helper_run(*sys.argv[1:])
    for line in out:
        print("out", line, sep=": ")
    for line in err:
        print("helper" if line.startswith("KORVELIN") else "tool", line, sep=": ")
    print("exit status", status)
    return status


if __name__ == "__main__":
    sys.exit(main())
