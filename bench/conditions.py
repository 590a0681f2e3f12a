"""Machine conditions a measurement runs under.

"busy" adds one lowest-priority CPU-bound process. On a small VM an idle vCPU
costs tens of microseconds to wake, as much as a whole loopback round trip, so
an idle machine, where the scheduler spreads the client and the server over
both vCPUs and every reply wakes the other one, makes every client look alike.
With a nice-19 process spinning on the last vCPU, the client and the server
stay together on the other one, a woken task preempts the spinner at once, and
what remains of each round trip is the programs' own work. The spinner is
pinned because one that wanders between vCPUs now and then pulls the client
and the server apart in the middle of a measurement.

Either way, where the scheduler puts the client and the server decides a
round trip's cost more than any client does, and it can change from one
measurement to the next. "pinned" takes that choice away: the measuring thread
(and the floor client it starts, which inherits its affinity) and the
redis-server's main thread share the first usable CPU, so every figure comes
from the same placement.
"""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager

IDLE = "idle"
BUSY = "busy"
PINNED = "pinned"

_SPINNER = """
import os
os.nice(19)
cpus = sorted(os.sched_getaffinity(0))
if len(cpus) > 1:
    os.sched_setaffinity(0, {cpus[-1]})
print("ready", flush=True)
while True:
    pass
"""


@contextmanager
def busy_neighbour() -> Iterator[int]:
    """Runs one nice-19 busy loop on the last usable CPU until the block ends; yields its PID, kills it by that PID."""
    process = subprocess.Popen(
        [sys.executable, "-c", _SPINNER], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True
    )
    try:
        if process.stdout is None or process.stdout.readline().strip() != "ready":
            raise RuntimeError("busy neighbour did not start")
        yield process.pid
    finally:
        process.kill()
        process.communicate(timeout=10)


@contextmanager
def same_cpu(server_pid: int) -> Iterator[int]:
    """Pins this thread and the server's main thread to the first usable CPU; restores both afterwards."""
    own_cpus = os.sched_getaffinity(0)
    server_cpus = os.sched_getaffinity(server_pid)
    cpu = min(own_cpus)
    os.sched_setaffinity(0, {cpu})
    os.sched_setaffinity(server_pid, {cpu})
    try:
        yield cpu
    finally:
        os.sched_setaffinity(server_pid, server_cpus)
        os.sched_setaffinity(0, own_cpus)


@contextmanager
def condition(name: str, server_pid: int) -> Iterator[None]:
    """Applies a condition around a measurement made by this thread against the server with that PID."""
    if name == BUSY:
        with busy_neighbour():
            yield
    elif name == PINNED:
        with same_cpu(server_pid):
            yield
    elif name == IDLE:
        yield
    else:
        raise ValueError(f"unknown condition {name!r}")
