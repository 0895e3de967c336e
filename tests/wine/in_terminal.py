#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own and exits with its code.

Wine gives a console program a working console (the console functions, its
screen buffer, its input records) only when the program runs on a terminal;
under ctest the standard streams are pipes. What the command writes to the
terminal is copied to our standard output.
"""
import os
import pty
import re
import select
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: in_terminal.py command [args...]", file=sys.stderr)
        return 2
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    out = bytearray()
    status = None
    while True:
        r, _, _ = select.select([fd], [], [], 1.0)
        if not r:
            # The child may have ended while a grandchild holds the terminal.
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                break
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        out += chunk
    if status is None:
        _, status = os.waitpid(pid, 0)
    # Wine draws its console with cursor moves; the copy keeps the text.
    text = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or b"1"), bytes(out))
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", text)
    sys.stdout.buffer.write(text)
    sys.stdout.flush()
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
