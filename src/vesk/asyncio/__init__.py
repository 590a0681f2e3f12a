"""asyncio front end of vesk: the same client and limiter, as coroutines.

Calls issued by many tasks in one step of the event loop are pipelined: the
loop's own thread writes them together on a non-blocking connection watched
by the loop, and parses the replies and completes the futures in the loop's
reader callback. No thread is started; nothing waits on the network.
"""

from __future__ import annotations

from .client import Client
from .limiter import Limiter

__all__ = ["Client", "Limiter"]
