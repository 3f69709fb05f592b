"""The cluster's nodes as sinfo lists them: each node's partition, GPUs (from its GRES), GPUs held
by jobs, state and reason, and why a node is not run."""

from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from ..gres import Gpus, gpus_of
from ..text import lines
from .commands import SlurmError, slurm

#: States in which a node takes a job; any other (down, drained, ...) or any mark after the state
#: (not responding, powered off or powering up, reboot or maintenance pending...) skips the node.
RUNNABLE_STATES = ("idle", "mixed", "allocated", "completing")
#: States and marks of a node in a reservation, runnable when the jobs are given it.
RESERVED_STATES = ("reserved", "maint")
RESERVED_MARKS = "$"
STATE_MARKS = "*~#!%$@^-"
SINFO_FIELDS = "NodeList:|,Partition:|,Gres:|,GresUsed:|,StateLong:|,Reason:"


@dataclass(frozen=True)
class Node:
    name: str
    partition: str
    gpus: Gpus
    used: Gpus  # held by jobs
    state: str
    reason: str


def parse_sinfo(text: str) -> List[Tuple[bool, Node]]:
    """sinfo's lines (SINFO_FIELDS): a node in each partition, and whether that partition is the
    default. A reason may hold any character, a line end too: a line that does not begin a node
    goes on the reason before it."""
    rows: List[Tuple[bool, Node]] = []
    for line in lines(text):
        fields = line.split("|", 5)
        if len(fields) < 6:
            if rows:
                default, node = rows[-1]
                rows[-1] = (default, Node(node.name, node.partition, node.gpus, node.used, node.state,
                                          f"{node.reason}\n{line.rstrip('|').rstrip()}"))
            continue
        name, partition, gres, used, state, reason = (field.strip() for field in fields)
        rows.append((partition.endswith("*"), Node(name, partition.rstrip("*"), gpus_of(gres), gpus_of(used), state,
                                                   reason.rstrip("|").strip())))
    return rows


def chosen(rows: List[Tuple[bool, Node]]) -> Dict[str, Node]:
    """Each node once: in its default partition if it is in that one, else in the first listed."""
    listed: Dict[str, List[Tuple[bool, Node]]] = {}
    for default, node in rows:
        listed.setdefault(node.name, []).append((default, node))
    return {name: next((node for default, node in mine if default), mine[0][1]) for name, mine in listed.items()}


def cluster_nodes(partition: Optional[str], hostlist: Optional[str]) -> List[Node]:
    """The named nodes, or every node with gpu GRES; of the partition given, or each in its default
    partition if it is in that one, else in the first that sinfo lists it in."""
    text = slurm("sinfo", "-h", "-N", "-O", SINFO_FIELDS, *(["-p", partition] if partition else []))
    nodes = chosen(parse_sinfo(text))
    if not hostlist:
        return [node for node in nodes.values() if node.gpus.gpus > 0]
    named = dict.fromkeys(slurm("scontrol", "show", "hostnames", hostlist).split())
    if not named:
        raise SlurmError(f"scontrol show hostnames: {hostlist!r} names no node")
    absent = f"not in partition {partition}" if partition else "unknown to Slurm"
    return [nodes.get(name, Node(name, "", Gpus(), Gpus(), absent, "")) for name in named]


def why_skipped(node: Node, reservation: Optional[str] = None) -> Optional[str]:
    """Why the node is not run, or None. A node in a reservation runs when its jobs are given one."""
    runnable = RUNNABLE_STATES + (RESERVED_STATES if reservation else ())
    marks = STATE_MARKS.translate(str.maketrans("", "", RESERVED_MARKS)) if reservation else STATE_MARKS
    if node.state.rstrip(STATE_MARKS) not in runnable or node.state[-1:] in marks:
        return f"{node.state}: {node.reason}" if node.reason not in ("", "none") else node.state
    if node.gpus.gpus == 0:
        return "no gpu GRES"
    if node.used.gpus > 0:
        return f"busy: {node.used.gpus} of {node.gpus.gpus} GPUs held by other jobs"
    if node.used.shards > 0:
        return f"busy: {node.used.shards} GPU shards held by other jobs"
    return None
