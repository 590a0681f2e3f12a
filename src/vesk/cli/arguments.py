"""The command line's arguments, checked before anything connects.

Every bad argument ends the program with one line on stderr,
"vesk <command>: error: <what is wrong>", and exit code 2. Messages never
repeat the Redis URL, which may hold a password.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

from .. import __version__
from .._url import parse_url
from ..limiter import checked_policy
from ..limits import Limit
from ..rates import Algorithm, parse
from .exits import Exit

__all__ = [
    "ALGORITHMS",
    "DEFAULT_URL",
    "URL_VARIABLE",
    "BenchArguments",
    "DecideArguments",
    "build_parser",
    "parse_arguments",
]

DEFAULT_URL = "redis://127.0.0.1:6379/0"
URL_VARIABLE = "VESK_URL"

# Command-line name -> the algorithm name vesk.parse takes.
ALGORITHMS: dict[str, Algorithm] = {
    "fixed-window": "fixed",
    "sliding-window": "sliding",
    "sliding-log": "log",
    "token-bucket": "bucket",
    "gcra": "gcra",
}

_EPILOG = f"""\
algorithms (--algorithm), for a rate of N per period:
  fixed-window    at most N per window; windows aligned to the clock (default)
  sliding-window  about N per any window: the previous window's count, weighted
                  by how much of it is still covered, plus the current one's
  sliding-log     exactly at most N in any window; one stored entry per request
  token-bucket    a bucket of N tokens, refilled continuously by N per period
  gcra            N per period, evenly spaced, with bursts of up to N

rates (--rate): "10/second", "100 per minute", "20 per 5 minutes"; under a
policy of several rates, "5/second; 100/minute", a request needs every one.

exit codes:
  0    done; check and peek: allowed
  1    check and peek: denied
  2    bad arguments: unknown algorithm, bad rate or policy, bad Redis URL or its TLS files,
       cost too high, an identity or prefix not in UTF-8
  3    Redis unreachable, credentials refused, or an error reply
  130  interrupted

environment:
  {URL_VARIABLE}  the Redis URL when --url is not given (default {DEFAULT_URL})
"""

_MAX_DURATION_S = 24 * 3600
_MAX_WORKERS = 1024


@dataclass(frozen=True, slots=True)
class _Common:
    command: str
    connection: dict[str, Any]
    """vesk.Client keyword arguments from the URL."""
    url_source: str
    """Where the URL came from, for messages: "argument --url" or "VESK_URL"."""
    rate: str
    algorithm: str
    limits: tuple[Limit, ...]
    prefix: str
    json: bool


@dataclass(frozen=True, slots=True)
class DecideArguments(_Common):
    """check, peek and reset: one operation on one identity."""

    identity: str
    cost: int


@dataclass(frozen=True, slots=True)
class BenchArguments(_Common):
    """bench: a load of hits for a while, from threads or from asyncio tasks."""

    duration: float
    workers: int
    use_tasks: bool
    identities: int


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line: the usage text would bury the message.
        self.exit(Exit.USAGE, f"{self.prog}: error: {message}\n")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected an integer of at least 1, not {text!r}")
    return value


def _workers(text: str) -> int:
    value = _positive_int(text)
    if value > _MAX_WORKERS:
        raise argparse.ArgumentTypeError(f"expected at most {_MAX_WORKERS}, not {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value <= _MAX_DURATION_S:
        raise argparse.ArgumentTypeError(f"expected seconds above 0 and up to {_MAX_DURATION_S}, not {text!r}")
    return value


def _add_common(parser: argparse.ArgumentParser, *, rate_default: str | None) -> None:
    parser.add_argument(
        "--url",
        metavar="URL",
        help=f"redis://, rediss:// or unix:// URL of the server (default: ${URL_VARIABLE}, else {DEFAULT_URL})",
    )
    if rate_default is None:
        parser.add_argument("--rate", required=True, help='the policy, e.g. "10/second" or "5/second; 100/minute"')
    else:
        parser.add_argument("--rate", default=rate_default, help="the policy (default: %(default)s)")
    parser.add_argument(
        "--algorithm",
        type=_algorithm,
        default="fixed-window",
        metavar="NAME",
        help=f"{', '.join(ALGORITHMS)} (default: %(default)s)",
    )
    parser.add_argument("--prefix", default="vesk:", help="key prefix on the server (default: %(default)s)")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of text")


def _algorithm(text: str) -> str:
    # Checked here rather than with choices=, whose message differs between Python releases.
    if text not in ALGORITHMS:
        raise argparse.ArgumentTypeError(f"unknown algorithm {text!r} (choose from {', '.join(ALGORITHMS)})")
    return text


def _subcommand(commands: Any, name: str, summary: str) -> argparse.ArgumentParser:
    sub: argparse.ArgumentParser = commands.add_parser(
        name, help=summary, description=summary, epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    # Errors found after parsing are reported by the subcommand's own parser.
    sub.set_defaults(parser=sub)
    return sub


def build_parser() -> argparse.ArgumentParser:
    """The `vesk` parser with its four subcommands."""
    parser = _Parser(
        prog="vesk",
        description="Check, inspect and load-test vesk rate limits on a Redis server.",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"vesk {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    decide = {
        "check": "charge one request to IDENTITY and print the decision (exit 0 allowed, 1 denied)",
        "peek": "print the decision a request would get now, charging nothing (exit 0 or 1 as check)",
        "reset": "forget IDENTITY's state under the policy and print the state afterwards",
    }
    for name, summary in decide.items():
        sub = _subcommand(commands, name, summary)
        _add_common(sub, rate_default=None)
        if name != "reset":
            sub.add_argument("--cost", type=_positive_int, default=1, help="units the request takes (default: 1)")
        sub.add_argument("identity", metavar="IDENTITY", help="who is limited, e.g. user:42 or an IP address")

    bench = _subcommand(
        commands, "bench", "hit the limiter from threads or asyncio tasks for a while; print calls/s and latencies"
    )
    _add_common(bench, rate_default="1000/second")
    bench.add_argument("--duration", type=_seconds, default=5.0, metavar="S", help="seconds to run (default: 5)")
    workers = bench.add_mutually_exclusive_group()
    workers.add_argument("--threads", type=_workers, metavar="N", help="N threads on vesk.Limiter (default: 4)")
    workers.add_argument("--tasks", type=_workers, metavar="N", help="N asyncio tasks on vesk.asyncio.Limiter")
    bench.add_argument(
        "--identities", type=_positive_int, default=100, metavar="N", help="identities hit in turn (default: 100)"
    )
    return parser


def parse_arguments(argv: Sequence[str] | None = None) -> DecideArguments | BenchArguments:
    """The checked arguments; exits with code 2 and one line on stderr when they are wrong,
    and with code 2 and the usage and the commands on stderr when there are none."""
    top = build_parser()
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not arguments:
        top.print_help(sys.stderr)
        top.exit(Exit.USAGE)
    namespace = top.parse_args(arguments)
    parser: argparse.ArgumentParser = namespace.parser
    url_source = "argument --url" if namespace.url is not None else URL_VARIABLE
    url = namespace.url if namespace.url is not None else os.environ.get(URL_VARIABLE) or DEFAULT_URL
    try:
        connection = parse_url(url)
    except ValueError as error:
        parser.error(f"{url_source}: {error}")
    try:
        limits = checked_policy(parse(namespace.rate, ALGORITHMS[namespace.algorithm]))
    except ValueError as error:
        parser.error(f"argument --rate: {error}")
    _check_utf8(parser, "argument --prefix", namespace.prefix)
    common: dict[str, Any] = dict(
        command=namespace.command,
        connection=connection,
        url_source=url_source,
        rate=namespace.rate,
        algorithm=namespace.algorithm,
        limits=limits,
        prefix=namespace.prefix,
        json=namespace.json,
    )
    if namespace.command == "bench":
        use_tasks = namespace.tasks is not None
        return BenchArguments(
            **common,
            duration=namespace.duration,
            workers=namespace.tasks if use_tasks else namespace.threads or 4,
            use_tasks=use_tasks,
            identities=namespace.identities,
        )
    cost = getattr(namespace, "cost", 1)
    smallest = min(limits, key=lambda limit: limit.capacity)
    if cost > smallest.capacity:
        parser.error(
            f"argument --cost: {cost} exceeds what {smallest.label!r} can ever admit at once ({smallest.capacity})"
        )
    _check_utf8(parser, "argument IDENTITY", namespace.identity)
    return DecideArguments(**common, identity=namespace.identity, cost=cost)


def _check_utf8(parser: argparse.ArgumentParser, name: str, text: str) -> None:
    """Exits when `text` came from bytes that are not UTF-8 (they decode to surrogates)."""
    try:
        text.encode()
    except UnicodeEncodeError:
        parser.error(f"{name}: not valid UTF-8")

