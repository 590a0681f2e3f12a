"""LoopRunner: runs coroutines to their end, one after another, on one event loop of its own
(the part of asyncio.Runner that tests and benchmarks use; Python 3.10 has no asyncio.Runner)."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Coroutine
from types import TracebackType
from typing import Any, TypeVar

__all__ = ["LoopRunner"]

_T = TypeVar("_T")


class LoopRunner:
    """Owns a loop made by `loop_factory` (never set as the thread's current loop) until close().
    Drive it from one thread, and not from inside a running event loop."""

    def __init__(self, loop_factory: Callable[[], asyncio.AbstractEventLoop] = asyncio.new_event_loop) -> None:
        self._loop = loop_factory()

    def __enter__(self) -> LoopRunner:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def get_loop(self) -> asyncio.AbstractEventLoop:
        return self._loop

    def run(self, coroutine: Coroutine[Any, Any, _T]) -> _T:
        """Runs `coroutine` as a task on the loop until it ends; returns its result or raises."""
        return self._loop.run_until_complete(coroutine)

    def close(self) -> None:
        """Cancels the tasks still pending, finalizes async generators, joins the default
        executor's threads and closes the loop. Idempotent."""
        loop = self._loop
        if loop.is_closed():
            return
        try:
            pending = asyncio.all_tasks(loop)
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            loop.close()
