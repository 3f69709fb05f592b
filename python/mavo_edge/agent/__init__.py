"""mavo-edge-agent: checks this machine's GPUs for a coordinator that cannot reach it.

Each round it lists the GPUs (nvidia-smi), asks the coordinator for a round (a fresh seed per GPU),
runs the helper once per GPU under a time limit and puts each answer back as soon as it is known,
then sleeps until the next round. Python 3.8+ and its standard library only, and only relative
imports, so that it ships on its own too (the Linux packages carry it without the verifier).
"""

from .cli import main

__all__ = ["main"]
