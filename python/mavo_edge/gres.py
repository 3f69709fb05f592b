"""Slurm's GRES texts (a node's Gres and GresUsed, as sinfo and scontrol print them) read for the
GPUs they count: "gpu:4", "gpu:a100:4(S:0-1)", "gpumem:80G,gpu:4", "gpu:(null):1(IDX:0)",
"gpu:1g.10gb:7", "shard:a100:2(2/4,0/4)". The health check follows the same rule in sh; both pass
tests/vectors/gres.tsv."""

import re
from dataclasses import dataclass
from typing import List

#: A MIG profile in a GRES type, e.g. "1g.10gb", "nvidia_a100_3g.40gb": the GPUs of such a type
#: are slices of a board, which share its bus id.
MIG_PROFILE = re.compile(r"(?:^|_)\d+g\.\d+gb$", re.IGNORECASE)
_ENTRY = re.compile(r"([A-Za-z_]+)(?::([^:]*))?:(\d+)[KMGTP]?(?:\(.*\))?\Z")


@dataclass(frozen=True)
class Gpus:
    """What a GRES text counts: GPUs (MIG slices included), of which MIG slices, and GPU shards."""

    gpus: int = 0
    slices: int = 0
    shards: int = 0


def entries(gres: str) -> List[str]:
    """The comma-separated entries of a GRES text, commas inside parentheses kept."""
    found, depth, start = [], 0, 0
    for index, character in enumerate(gres):
        depth += {"(": 1, ")": -1}.get(character, 0)
        if character == "," and depth == 0:
            found.append(gres[start:index])
            start = index + 1
    found.append(gres[start:])
    return [entry.strip() for entry in found if entry.strip()]


def gpus_of(gres: str) -> Gpus:
    """The GPUs, MIG slices and shards that a GRES text counts; an entry that is not one of them
    (another GRES, "(null)") counts none."""
    gpus = slices = shards = 0
    for entry in entries(gres):
        found = _ENTRY.match(entry)
        if not found:
            continue
        name, kind, count = found.group(1), found.group(2) or "", int(found.group(3))
        if name == "gpu":
            gpus += count
            slices += count if MIG_PROFILE.search(kind) else 0
        elif name == "shard":
            shards += count
    return Gpus(gpus, slices, shards)
