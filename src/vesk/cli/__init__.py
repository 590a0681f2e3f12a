"""The `vesk` command line: check, peek, reset and bench against a Redis server.

    vesk check --url redis://127.0.0.1:6379/0 --rate "10/second" --algorithm gcra user:42
    vesk bench --duration 5 --tasks 32

`vesk --help` and `vesk COMMAND --help` list the options, the algorithms and
the exit codes (see vesk.cli.exits.Exit). Errors are one line on stderr and
never show the password of a Redis URL.
"""

from __future__ import annotations

import logging
import sys
from collections.abc import Sequence

from ..errors import VeskError
from .arguments import BenchArguments, parse_arguments
from .bench import run_bench
from .decide import exit_code, run_decide
from .exits import Exit, UsageError
from .output import describe_server, render_bench, render_decision
from .progress import ProgressBar

__all__ = ["Exit", "main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns the exit code (see Exit). `argv` defaults to sys.argv[1:]."""
    arguments = parse_arguments(argv)
    # A failure is reported once, in the one line below: the client's own lines (each
    # retry, a server found unreachable) would only repeat it.
    logger = logging.getLogger("vesk")
    if not logger.handlers:
        logger.addHandler(logging.NullHandler())
    try:
        if isinstance(arguments, BenchArguments):
            result = run_bench(arguments, ProgressBar(sys.stderr, arguments.duration))
            sys.stdout.write(render_bench(arguments, result))
            if result.error is not None:
                # The figures until Redis failed are printed above.
                raise result.error
            return Exit.OK
        decision = run_decide(arguments)
        sys.stdout.write(render_decision(arguments, decision))
        return exit_code(arguments, decision)
    except UsageError as error:
        print(f"vesk {arguments.command}: error: {error}", file=sys.stderr)
        return Exit.USAGE
    except VeskError as error:
        # The client's messages never hold a password, and the server is named without one.
        where = describe_server(arguments.connection)
        print(f"vesk {arguments.command}: error: {where}: {error}", file=sys.stderr)
        return Exit.REDIS
    except KeyboardInterrupt:
        print(f"vesk {arguments.command}: interrupted", file=sys.stderr)
        return Exit.INTERRUPTED
