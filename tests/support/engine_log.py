"""Reading the engine's log lines: "[date time.ms] [vesk] [level] message"."""

from __future__ import annotations

import re
from pathlib import Path

from . import read_log

LOG_LINE = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[vesk\] \[(\w+)\] (.*)")


def parse_entries(lines: list[str]) -> list[tuple[str, str]]:
    """(level, message) of each line; a line of any other shape fails the test."""
    parsed = []
    for line in lines:
        match = LOG_LINE.fullmatch(line)
        assert match, f"not an engine log line: {line!r}"
        parsed.append((match[1], match[2]))
    return parsed


def log_entries(path: str | Path) -> list[tuple[str, str]]:
    """(level, message) of every line of the log file; [] while it does not exist."""
    return parse_entries(read_log(path))
