"""What a fleet's records add up to: per GPU name the checks and how they went, every check not
passed, every slot whose GPU changed and every machine skipped."""

import statistics
from dataclasses import dataclass
from typing import Dict, Iterable, List, Sequence, Tuple

from .records import Record, in_time_order
from .text import printable


@dataclass(frozen=True)
class Change:
    """A slot whose report named another GPU (bus id or name) than its previous report: a card
    swapped or moved, or a binding changed. The slot's history is not the card's."""

    machine: str
    task: int
    before: Record
    after: Record


def identity(record: Record) -> Tuple[str, str]:
    """The bus id and name that a record's report gives its GPU."""
    return (record.report["gpu_uuid"], record.report["gpu_name"]) if record.report else ("", "")


def gpu_changes(ordered: Iterable[Record]) -> List[Change]:
    """Every change of a slot's GPU in records given in time order (in_time_order). A duplicate's
    report is not trusted to name its GPU."""
    previous: Dict[Tuple[str, int], Record] = {}
    changes = []
    for record in ordered:
        if record.report is None or record.task is None or record.verdict == "duplicate":
            continue
        before = previous.get((record.machine, record.task))
        if before is not None and identity(before) != identity(record):
            changes.append(Change(record.machine, record.task, before, record))
        previous[(record.machine, record.task)] = record
    return changes


def summary(records: Sequence[Record]) -> str:
    """Per GPU name: the GPUs checked, passed and not passed, the median and largest duration_ms;
    then every check not passed, with why, every slot whose GPU changed, and every machine skipped,
    with why. What the machines said is shown escaped."""
    checked = [record for record in records if record.verdict != "skipped"]
    groups: Dict[str, List[Record]] = {}
    for record in checked:
        name = printable(record.report["gpu_name"]) if record.report else "(no report)"
        groups.setdefault(name, []).append(record)
    width = max([len("GPU")] + [len(name) for name in groups])
    lines = [f"{'GPU':<{width}}  count  passed  not passed  median ms  largest ms"]
    for name, group in sorted(groups.items()):
        durations = [record.report["duration_ms"] for record in group if record.report]
        passed = sum(record.verdict == "passed" for record in group)
        median = f"{statistics.median(durations):g}" if durations else "-"
        largest = str(max(durations)) if durations else "-"
        lines.append(f"{name:<{width}}  {len(group):>5}  {passed:>6}  {len(group) - passed:>10}  "
                     f"{median:>9}  {largest:>10}")
    failed = [record for record in checked if record.verdict != "passed"]
    lines.append(f"not passed: {len(failed)} of {len(checked)}")
    for record in failed:
        where = record.machine if record.task is None else f"{record.machine} GPU {record.task}"
        lines.append(printable(f"  {where}: {record.verdict}{': ' + record.detail if record.detail else ''}"))
    changes = gpu_changes(in_time_order(records))
    if changes:
        lines.append(f"GPUs changed: {len(changes)}")
        lines.extend(printable(f"  {change.machine} GPU {change.task}: {'%s (%s)' % identity(change.before)} "
                               f"-> {'%s (%s)' % identity(change.after)} at {change.after.answered}")
                     for change in changes)
    skipped = [record for record in records if record.verdict == "skipped"]
    if skipped:
        lines.append(f"skipped: {len(skipped)} machines")
        lines.extend(printable(f"  {record.machine}: {record.detail}") for record in skipped)
    return "\n".join(lines) + "\n"
