"""The Lua script of a policy, assembled for its sequence of algorithms.

A policy's script is the driver (lua/policy.lua) with each limit's code written
out in place, in the policy's order, from its algorithm's file: no table of
algorithms, no function per limit and no loop over the limits at run time, so
the server spends its time on the commands. Policies whose limits use the same
algorithms in the same order share one script, as every limit's parameters
travel in ARGV; the helpers of lua/common.lua are written in only where called.

An algorithm file is a header comment (its contract) and sections, each
starting at a line "--@ <section>":

- functions: local functions and constants, written once into every script
  whose policy uses the algorithm;
- check ("--@ check keeps <name>..."): reads the limit's state and decides,
  writing nothing; it fills the limit's reply slots with its answer as things
  stand and sets the kept names the commit needs;
- commit: runs when every limit of a hit allows it: writes the state and sets
  the slots to the answer after the charge;
- refund: gives `cost` back (a concurrency limit: releases the lease named by
  the request id), before the check answers as a peek does.

Each section becomes one `do ... end` block per limit and may use the driver's
`now`, `cost`, `request`, `floor` and `reply`, and these $-names: $key (the
limit's state key), $1, $2, ... (its parameters from ARGV, as text), its reply
slots $allowed (1 or 0), $limit, $remaining, $reset_after and $retry_after
(each 0 unless set; never negative), and the kept names (a local per limit).
"""

from __future__ import annotations

import functools
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from importlib import resources

from .script import Script

__all__ = ["ALGORITHM_FILES", "REPLY_HEAD", "REPLY_PER_LIMIT", "param_count", "policy_script"]

# One file per algorithm, by code.
ALGORITHM_FILES = {
    1: "fixed_window.lua",
    2: "sliding_window.lua",
    3: "sliding_log.lua",
    4: "token_bucket.lua",
    5: "gcra.lua",
    6: "concurrency.lua",
}

REPLY_HEAD = 3  # allowed, denied_by, now_us
REPLY_PER_LIMIT = 5  # allowed, limit, remaining, reset_after_us, retry_after_us
_SLOTS = ("allowed", "limit", "remaining", "reset_after", "retry_after")
# Lua allows 200 locals in a function; the driver and the functions use some,
# each limit's kept names up to this many, and a large policy's further kept
# names live in one table instead.
_KEPT_LOCALS = 100
# Scripts kept assembled: at most one per sequence of algorithms in use.
_MAX_SCRIPTS = 256

_SECTION = re.compile(r"^--@ (\w+)(?: keeps((?: \w+)+))?$", re.MULTILINE)
_NAME = re.compile(r"\$(\w+)")


@dataclass(frozen=True)
class _Algorithm:
    file: str
    params: int  # how many parameters it takes from ARGV
    functions: str
    check: str
    keeps: tuple[str, ...]
    commit: str
    refund: str


def _read(name: str) -> str:
    return resources.files(__package__).joinpath("lua").joinpath(name).read_text(encoding="utf-8")


def _sections(text: str) -> tuple[dict[str, str], dict[str, tuple[str, ...]]]:
    """A file's sections by name (the header before the first one left out), and what each keeps."""
    marks = list(_SECTION.finditer(text))
    bodies, keeps = {}, {}
    for mark, after in zip(marks, [*marks[1:], None]):
        bodies[mark[1]] = text[mark.end() : after.start() if after else len(text)].strip("\n")
        keeps[mark[1]] = tuple((mark[2] or "").split())
    return bodies, keeps


@functools.cache
def _algorithm(code: int) -> _Algorithm:
    file = ALGORITHM_FILES[code]
    bodies, keeps = _sections(_read(file))
    code_text = "\n".join(bodies.get(section, "") for section in ("check", "commit", "refund"))
    params = max((int(name) for name in _NAME.findall(code_text) if name.isdigit()), default=0)
    return _Algorithm(
        file, params, bodies.get("functions", ""), bodies["check"], keeps["check"], bodies["commit"], bodies["refund"]
    )


@functools.cache
def _helpers() -> tuple[tuple[str, str], ...]:
    """lua/common.lua's helpers: (name, code), in the file's order."""
    bodies, _ = _sections(_read("common.lua"))
    return tuple(bodies.items())


def param_count(code: int) -> int:
    """How many of a limit's parameters (Limit.params) its algorithm's script takes."""
    return _algorithm(code).params


def policy_script(codes: Iterable[int]) -> Script:
    """The script for policies whose limits use these algorithm codes, in this order."""
    return _policy_script(tuple(codes))


@functools.lru_cache(maxsize=_MAX_SCRIPTS)
def _policy_script(codes: tuple[int, ...]) -> Script:
    return Script(_assemble(codes))


def _assemble(codes: Sequence[int]) -> str:
    algorithms = [_algorithm(code) for code in codes]
    count = len(algorithms)
    kept = _Kept()
    checks, commits, refunds = [], [], []
    param_base = 3  # ARGV[1..3]: now, mode, cost
    for index, algorithm in enumerate(algorithms):
        names, declared = _limit_names(index, algorithm, param_base, kept)
        label = f"-- limit {index + 1}: {algorithm.file}"
        check = _block(_fill(algorithm.check, names, algorithm.file))
        if declared:
            check = f"local {', '.join(declared)}\n{check}"
        denied = f"if {names['allowed']} == 0 and denied_by == 0 then denied_by = {index + 1} end"
        checks.append(f"{label}\n{check}\n{denied}")
        commits.append(f"{label}\n" + _block(_fill(algorithm.commit, names, algorithm.file)))
        refunds.append(f"{label}\n" + _block(_fill(algorithm.refund, names, algorithm.file)))
        param_base += algorithm.params
    functions = [f"-- {ALGORITHM_FILES[code]}\n{_algorithm(code).functions}"
                 for code in dict.fromkeys(codes) if _algorithm(code).functions]  # fmt: skip
    filled = {
        "REQUEST": str(param_base + 1),
        "REMEMBER_US": str(param_base + 2),
        "REPLY": ", ".join(["1", "0", "now", *["0"] * (REPLY_PER_LIMIT * count)]),
        "SPILL": "local spill = {}" if kept.spilled else "",
        "FUNCTIONS": "\n\n".join(functions),
        "LIMITS": str(count),
        "GENERATION": str(count + 1),
        "REMEMBERED": str(count + 2),
        "REFUNDS": _indent("\n".join(refunds), "    "),
        "CHECKS": "\n".join(checks),
        "COMMITS": _indent("\n".join(commits), "        "),
    }
    # The driver's header explains the template; the script starts with what it is for.
    driver = _read("policy.lua").split("\n\n", 1)[1]
    driver = f"-- vesk policy script, limits: {', '.join(algorithm.file for algorithm in algorithms)}\n" + driver
    body = _fill(driver, filled | {"HELPERS": ""}, "policy.lua")
    script = _fill(driver, filled | {"HELPERS": _helpers_called(body)}, "policy.lua")
    return re.sub(r"\n{3,}", "\n\n", script)


class _Kept:
    """Where a script's kept names go: locals while Lua has room for them, then slots of one table."""

    def __init__(self) -> None:
        self.locals = 0
        self.spilled = 0

    def place(self, name: str, index: int) -> tuple[str, bool]:
        """The Lua name for limit `index`'s kept `name`, and whether it is a local to declare."""
        if self.locals < _KEPT_LOCALS:
            self.locals += 1
            return f"{name}_{index + 1}", True
        self.spilled += 1
        return f"spill[{self.spilled}]", False


def _limit_names(index: int, algorithm: _Algorithm, param_base: int, kept: _Kept) -> tuple[dict[str, str], list[str]]:
    """What each $-name of one limit's code stands for, and the locals to declare before its check."""
    slot = REPLY_HEAD + REPLY_PER_LIMIT * index
    names = {"key": f"KEYS[{index + 1}]"}
    names |= {str(number): f"ARGV[{param_base + number}]" for number in range(1, algorithm.params + 1)}
    names |= {name: f"reply[{slot + offset}]" for offset, name in enumerate(_SLOTS, 1)}
    declared = []
    for name in algorithm.keeps:
        names[name], is_local = kept.place(name, index)
        if is_local:
            declared.append(names[name])
    return names, declared


def _fill(text: str, names: dict[str, str], file: str) -> str:
    def name(match: re.Match[str]) -> str:
        if match[1] not in names:
            raise ValueError(f"{file}: unknown name ${match[1]}")
        return names[match[1]]

    return _NAME.sub(name, text)


def _block(code: str) -> str:
    return f"do\n{_indent(code, '    ')}\nend"


def _indent(code: str, indent: str) -> str:
    return "\n".join(indent + line if line else line for line in code.split("\n"))


def _helpers_called(body: str) -> str:
    """The helpers the script calls, and those they call, in lua/common.lua's order."""
    helpers = _helpers()
    used: set[str] = set()
    text = body
    while more := {name for name, _ in helpers if name not in used and re.search(rf"\b{name}\(", text)}:
        used |= more
        text = body + "".join(code for name, code in helpers if name in used)
    return "\n\n".join(code for name, code in helpers if name in used)
