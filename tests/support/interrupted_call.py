"""A client call on the main thread of a child process, cut short by a signal, then the same
client used again. Shared by tests/test_interrupt_and_fork.py and tools/interrupt_figures.py.

The parent starts this file as a script. The child builds a one-connection RedisClient on
the running server, loads ECHO_SCRIPT and reports "ready"; the parent pauses the server and
says "go". The child then makes the call (after another thread has taken the only
connection into a call of its own, when asked), reporting "calling" just before it. Once the
call has surely begun, the parent sends the signal and times the child's "call ended"
report. To check recovery the parent then resumes the server, lets it answer the command
left in flight, and says "go" again: the child reports what the other thread's call
returned and what a fresh eval_script on the same client echoes.

The child speaks JSON lines on stdout and reads plain lines on stdin. The parent side needs
only the stdlib, so nothing here imports _vesk_core outside the child.
"""

from __future__ import annotations

import hashlib
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any

ECHO_SCRIPT = "return {tonumber(ARGV[1])}"
ECHO_SHA = hashlib.sha1(ECHO_SCRIPT.encode()).hexdigest()
INTERRUPTED_VALUE = 111  # the argument of the interrupted call
HOLDER_VALUE = 222  # the argument of the other thread's call
AFTER_VALUE = 333  # the argument of the call after recovery
OPERATIONS = ("ping", "load_script", "eval_sha", "eval_script")
# The server command each operation sends first.
SERVER_COMMAND = {"ping": "ping", "load_script": "script|load", "eval_sha": "evalsha", "eval_script": "evalsha"}
USR1_MESSAGE = "raised by the SIGUSR1 handler"
# From "calling" to the signal: the call has long entered its wait by then.
SETTLE_BEFORE_SIGNAL_S = 0.3
CHILD_STEP_TIMEOUT_S = 10.0
EXITED = "exited"  # the child's stdout closed: it exited, e.g. with an exception outside the call


@dataclass
class InterruptedCall:
    # The child's "call ended" report, or {"stage": "exited"} if it exited first (its last
    # line of stderr in "message"); None if neither came in time.
    ended: dict[str, Any] | None
    seconds: float | None  # from the signal to that report
    after: dict[str, Any] | None  # the child's report after recovery, if asked for
    stderr: str


class Child:
    def __init__(self, config: dict[str, Any]) -> None:
        self.process = subprocess.Popen(
            [sys.executable, __file__, json.dumps(config)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.reports: queue.Queue[dict[str, Any]] = queue.Queue()
        threading.Thread(target=self._read_reports, daemon=True).start()

    def _read_reports(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.reports.put(json.loads(line))
        self.reports.put(dict(stage=EXITED))

    def next_report(self, stage: str, timeout: float) -> dict[str, Any] | None:
        """The next report, which must be `stage` or the child's exit; None if none came in time."""
        try:
            report = self.reports.get(timeout=timeout)
        except queue.Empty:
            return None
        assert report["stage"] in (stage, EXITED), f"expected {stage!r}, child reported {report}"
        return report

    def say_go(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def finish(self) -> str:
        """Ends the child (killing it if still running); its stderr."""
        if self.process.poll() is None:
            self.process.kill()
        _, stderr = self.process.communicate(timeout=CHILD_STEP_TIMEOUT_S)
        return stderr


def interrupt_call(
    server: Any,
    operation: str,
    timeout_ms: int,
    *,
    signum: int = signal.SIGINT,
    hold_pool: bool = False,
    wait_s: float,
    log_file: str,
    check_after: bool = True,
) -> InterruptedCall:
    """Interrupts `operation` on the main thread of a child while `server` (a support.RedisServer,
    running) is paused; waits up to `wait_s` after the signal for the call to end."""
    config = dict(
        port=server.port,
        operation=operation,
        timeout_ms=timeout_ms,
        signum=int(signum),
        hold_pool=hold_pool,
        log_file=log_file,
    )
    child = Child(config)
    ended = seconds = after = None
    try:
        ready = child.next_report("ready", CHILD_STEP_TIMEOUT_S)
        if ready is None or ready["stage"] == EXITED:
            return InterruptedCall(None, None, None, child.finish())
        in_flight = SERVER_COMMAND["eval_sha" if hold_pool else operation]
        calls_before = server.command_calls(in_flight)
        server.pause()
        try:
            child.say_go()
            calling = child.next_report("calling", CHILD_STEP_TIMEOUT_S)
            if calling is not None and calling["stage"] != EXITED:
                time.sleep(SETTLE_BEFORE_SIGNAL_S)
                signalled = time.monotonic()
                os.kill(child.process.pid, signum)
                ended = child.next_report("call ended", wait_s)
                seconds = time.monotonic() - signalled if ended is not None else None
        finally:
            server.resume()
        if ended is not None and ended["stage"] != EXITED and check_after:
            # The command left in flight has been answered before the client is used again.
            deadline = time.monotonic() + CHILD_STEP_TIMEOUT_S
            while server.command_calls(in_flight) == calls_before and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
            child.say_go()
            after = child.next_report("after", CHILD_STEP_TIMEOUT_S)
    finally:
        stderr = child.finish()
    if ended is not None and ended["stage"] == EXITED:
        ended["message"] = (stderr.strip().splitlines() or [""])[-1]
    return InterruptedCall(ended, seconds, after, stderr)


# -- the child --------------------------------------------------------------------------------


def _report(stage: str, **facts: Any) -> None:
    print(json.dumps(dict(stage=stage, **facts)), flush=True)


def _wait_for_go() -> None:
    if sys.stdin.readline().strip() != "go":
        sys.exit("the parent went away")


def _call(client: Any, operation: str, value: int) -> Any:
    if operation == "ping":
        return client.ping()
    if operation == "load_script":
        return client.load_script(ECHO_SCRIPT)
    if operation == "eval_sha":
        return client.eval_sha(ECHO_SHA, [], [value])
    return client.eval_script(ECHO_SHA, ECHO_SCRIPT, ["k"], [value], key_prefix="p:")


def _outcome(call: Any) -> dict[str, Any]:
    try:
        return dict(returned=call())
    except BaseException as error:  # noqa: BLE001 - reported to the parent
        return dict(raised=type(error).__name__, message=str(error))


def _child_main(config: dict[str, Any]) -> None:
    import _vesk_core

    client = _vesk_core.RedisClient(
        "127.0.0.1", config["port"], pool_size=1, timeout_ms=config["timeout_ms"], log_file=config["log_file"]
    )
    client.load_script(ECHO_SCRIPT)
    if config["signum"] == signal.SIGUSR1:

        def raise_value_error(signum: int, frame: object) -> None:
            raise ValueError(USR1_MESSAGE)

        signal.signal(signal.SIGUSR1, raise_value_error)
    _report("ready")
    _wait_for_go()

    holder: dict[str, Any] = {}
    holder_thread = None
    if config["hold_pool"]:
        holder_thread = threading.Thread(
            target=lambda: holder.update(_outcome(lambda: _call(client, "eval_sha", HOLDER_VALUE)))
        )
        holder_thread.start()
        time.sleep(0.3)  # the other thread has long taken the only connection
    _report("calling")
    ended = _outcome(lambda: _call(client, config["operation"], INTERRUPTED_VALUE))
    holder_busy = holder_thread is not None and holder_thread.is_alive()
    _report("call ended", holder_busy=holder_busy, **ended)

    _wait_for_go()
    if holder_thread is not None:
        holder_thread.join(CHILD_STEP_TIMEOUT_S)
    after = _outcome(lambda: _call(client, "eval_script", AFTER_VALUE))
    _report("after", holder=holder or None, **after)


if __name__ == "__main__":
    _child_main(json.loads(sys.argv[1]))
