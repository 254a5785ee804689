#!/usr/bin/env python3
"""Runs a command with its standard output sent through a pipe, copies the
output to a file and takes the time, on a monotonic clock, at which the
first line holding MARKER arrives, at which the output ends (the command has
closed it, i.e. exited) and at which the command has been reaped.

    python3 bench/stamp_lines.py OUTPUT STAMPS MARKER COMMAND [ARGS...]

STAMPS receives JSON: seconds from just before the command is started to
"marker" (null if it never came), "eof" and "exit", and the "returncode".
The program writes each log line with a write of its own as it logs it, so a
line arrives when it is logged; the pipe is read as soon as anything is in
it, in chunks of whatever has arrived, and every chunk is stamped on arrival.
"""

import json
import os
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    output, stamps, marker, command = sys.argv[1], sys.argv[2], sys.argv[3].encode(), sys.argv[4:]
    seen = None
    tail = b""  # the end of the previous chunk, for a marker split between two chunks
    with open(output, "wb") as log:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, bufsize=0)
        fd = process.stdout.fileno()
        while True:
            chunk = os.read(fd, 1 << 16)
            now = time.monotonic()
            if not chunk:
                eof = now
                break
            if seen is None and marker in tail + chunk:
                seen = now
            tail = (tail + chunk)[-len(marker):]
            log.write(chunk)
        returncode = process.wait()
        reaped = time.monotonic()
    with open(stamps, "w") as f:
        json.dump({"marker": None if seen is None else seen - start, "eof": eof - start, "exit": reaped - start,
                   "returncode": returncode}, f)
    sys.exit(returncode)


if __name__ == "__main__":
    main()
