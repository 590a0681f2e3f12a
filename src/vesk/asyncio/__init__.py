"""asyncio front end of vesk: the same client and limiter, as coroutines.

Calls issued by many tasks in one turn of the event loop are pipelined: the
native engine's worker threads send everything queued so far in one write on
a pooled connection and hand the replies back through a descriptor the loop
watches. The interpreter lock is never held while waiting on the network, and
futures are completed only on their loop's thread.
"""

from __future__ import annotations

from .client import Client
from .limiter import Limiter

__all__ = ["Client", "Limiter"]
