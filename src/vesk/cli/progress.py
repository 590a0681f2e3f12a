"""A one-line progress bar, redrawn in place, for terminals only."""

from __future__ import annotations

from typing import TextIO

__all__ = ["ProgressBar"]


class ProgressBar:
    """Draws "[#####.....]  1.2/3.0 s  5123 calls  4269 calls/s" on `stream`.

    Draws only when `stream` is a terminal, so that redirected output and
    pipes receive nothing; `close()` erases the line. Not thread-safe: one
    thread draws.
    """

    def __init__(self, stream: TextIO, total_seconds: float, *, width: int = 30) -> None:
        if total_seconds <= 0:
            raise ValueError(f"total_seconds must be above 0, not {total_seconds!r}")
        if width < 1:
            raise ValueError(f"width must be at least 1, not {width}")
        self._stream = stream
        self._total = total_seconds
        self._width = width
        self._active = stream.isatty()
        self._drawn = 0

    @property
    def active(self) -> bool:
        """True when the stream is a terminal and the bar draws."""
        return self._active

    def render(self, elapsed: float, calls: int) -> str:
        """The bar's text after `elapsed` seconds and `calls` calls."""
        fraction = min(1.0, max(0.0, elapsed / self._total))
        filled = round(fraction * self._width)
        rate = calls / elapsed if elapsed > 0 else 0.0
        bar = "#" * filled + "." * (self._width - filled)
        return f"[{bar}] {min(elapsed, self._total):5.1f}/{self._total:.1f} s  {calls} calls  {rate:.0f} calls/s"

    def update(self, elapsed: float, calls: int) -> None:
        """Redraws the bar in place."""
        if not self._active:
            return
        line = self.render(elapsed, calls)
        # Padding covers what is left of a longer previous line.
        self._stream.write("\r" + line.ljust(self._drawn))
        self._stream.flush()
        self._drawn = len(line)

    def close(self) -> None:
        """Erases the bar, leaving the cursor at the start of an empty line. Idempotent."""
        if self._active and self._drawn:
            self._stream.write("\r" + " " * self._drawn + "\r")
            self._stream.flush()
        self._drawn = 0
