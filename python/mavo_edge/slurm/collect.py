"""Each node's records, handed on once every GPU slot of it has one: every GPU answers once, or the
node's GPU binding is broken."""

from dataclasses import replace
from typing import Callable, Dict, List, Tuple

from ..records import Record
from .plan import Task


def once_each(records: List[Tuple[Record, str]], slices: bool) -> List[Record]:
    """A node's records (each with the GPU it was given), with every passed GPU whose identity
    another passed GPU of the node also reported turned "duplicate". The identity is the bus id;
    on a node of MIG slices, which share their board's bus id, the bus id and the slice given."""
    seen: Dict[Tuple[str, str], List[int]] = {}
    keys = []
    for record, device in records:
        key = None
        if record.verdict == "passed" and record.report:
            key = (record.report["gpu_uuid"], device if slices else "")
            seen.setdefault(key, []).append(record.task or 0)
        keys.append(key)
    marked = []
    for (record, _), key in zip(records, keys):
        if key is not None and len(seen[key]) > 1:
            record = replace(record, verdict="duplicate", detail=f"bus id {key[0]} answered for GPUs "
                                                                 f"{', '.join(map(str, seen[key]))} of this node")
        marked.append(record)
    return marked


class NodeRecords:
    """Gathers the records of each node's slots; settled(node's records) once all are in."""

    def __init__(self, tasks: List[Task], settled: Callable[[List[Record]], None]):
        self.settled = settled
        self.slots: Dict[str, Dict[int, Tuple[Record, str]]] = {}
        self.expected: Dict[str, int] = {}
        self.slices: Dict[str, bool] = {}
        for task in tasks:
            self.expected[task.node.name] = self.expected.get(task.node.name, 0) + 1
            self.slices[task.node.name] = task.node.gpus.slices > 0

    def add(self, task: Task, record: Record, device: str = "") -> None:
        mine = self.slots.setdefault(task.node.name, {})
        mine[task.slot] = (record, device)
        if len(mine) == self.expected[task.node.name]:
            self.settled(once_each([mine[slot] for slot in sorted(mine)], self.slices[task.node.name]))
