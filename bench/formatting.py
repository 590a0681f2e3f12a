"""How the benchmark's reports write figures and tables (Markdown); "n/a" stands for a
figure that was not measured."""

from __future__ import annotations

from collections.abc import Iterable, Sequence


def figure(value: float | None, suffix: str = "") -> str:
    """A ratio with two decimals."""
    return "n/a" if value is None else f"{value:.2f}{suffix}"


def number(value: float | None, digits: int = 1) -> str:
    """A figure with thousands separators."""
    return "n/a" if value is None else f"{value:,.{digits}f}"


def times(value: float | None) -> str:
    """A ratio written as a multiple: 1.25×."""
    return figure(value, "×")


def table(header: Sequence[str], rows: Iterable[Sequence[str]]) -> list[str]:
    """The lines of a Markdown table."""
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(" --- " for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines
