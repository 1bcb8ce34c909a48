#!/usr/bin/env python3
"""Brings the tunnel up the way a desktop client should call korvelin-helper.

    client_up.py HELPER PROFILE CORE [EXCLUSION-LIST]

Prints each message line with whose it is ("helper" for the KORVELIN lines,
"tool" for the lines of ip, sysctl, resolvectl and the core) and ends with
the helper's exit status.
"""
import subprocess
import sys
import tempfile


def helper_up(helper, profile, core, exclusions=None):
    """Runs `up` and gives its exit status and its message lines."""
    args = [helper, "up", profile, core] + ([exclusions] if exclusions else [])
    # The core that up starts, and the split watcher, inherit the helper's
    # standard output and error and keep them for as long as the tunnel is
    # up: a pipe would not reach its end then. A file holds everything up
    # wrote once up has exited, and the exit status is what we wait for.
    with tempfile.TemporaryFile() as out:
        status = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out).returncode
        out.seek(0)
        text = out.read().decode("utf-8", errors="replace")
    return status, text.splitlines()


def main():
    status, lines = helper_up(*sys.argv[1:])
    for line in lines:
        print("helper" if line.startswith("KORVELIN") else "tool", line, sep=": ")
    print("exit status", status)
    return status


if __name__ == "__main__":
    sys.exit(main())
