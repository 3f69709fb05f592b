"""mavo-edge-coordinator: the service that edge machines' agents check in with.

An agent connects out, asks for a round (a fresh seed per GPU, issued to its machine alone), runs
the helper once per GPU and puts each answer back before the check's deadline; the coordinator
judges it with :func:`mavo_edge.verdicts.judge` (engine ``agent``) and keeps it as a record of
docs/fleet.md. Every bit of state is in the database, so several processes can share one
PostgreSQL. Needs the package's extra ``coordinator``; the package's core never imports this.
"""

import sys
from typing import Optional, Sequence


def main(arguments: Optional[Sequence[str]] = None) -> int:
    """The console script: the command line of cli.py, or what to install when the extra is missing."""
    try:
        from .cli import main as run
    except ModuleNotFoundError as missing:
        print(f"mavo-edge-coordinator: needs {missing.name}: pip install 'mavo-edge-verify[coordinator]'",
              file=sys.stderr)
        return 1
    return run(arguments)
