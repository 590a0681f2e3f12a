"""`python -m vesk`: the vesk command line (see vesk.cli)."""

from __future__ import annotations

import sys

from .cli import main

sys.exit(main())
