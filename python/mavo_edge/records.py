"""Records of a fleet's checks, whatever engine ran them: one per GPU checked (or per machine not
checked), judged on the coordinator, appended as one JSON line each, read back and summed up."""

import fcntl
import json
import os
import statistics
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from . import Digests, MalformedReport, ReportMismatch, check_report

SCHEMA = 2
#: The schemas read: 1 lacked the verdicts "duplicate" and "unreached".
SCHEMAS = (1, 2)
#: The verdicts, best first.
VERDICTS = ("passed", "mismatch", "malformed", "failed", "no-answer", "duplicate", "unreached", "skipped")
#: The verdicts that are the machine's own evidence against its GPU: the only ones that drain it.
EVIDENCE = ("mismatch", "malformed", "failed", "no-answer")
STDERR_BYTES = 4096
#: timeout(1)'s status when it ended the helper at its limit.
TIMED_OUT = 124
#: The statuses of a helper (or of timeout) killed by SIGKILL or SIGTERM: timeout's own SIGKILL
#: after its grace, or the engine ending the job (srun's step cancelled, the job's time limit).
#: Only the time the helper had tells them apart.
KILLED = (137, 143)
#: What each key of a record holds; the six report values when there is a report.
_TYPES: Dict[str, Tuple[type, ...]] = {
    "engine": (str,), "machine": (str,), "task": (int, type(None)), "seed": (str, type(None)),
    "units": (int, type(None)), "issued": (str, type(None)), "answered": (str, type(None)),
    "exit_status": (int, type(None)), "stderr": (str,), "verdict": (str,), "detail": (str,),
    "report": (dict, type(None))}
_REPORT_TYPES = {"xor_value": str, "sum_value": str, "gpu_name": str, "gpu_uuid": str, "duration_ms": int,
                 "units": int}


def helper_command(helper: str, seed: str, units: int, timeout: int) -> str:
    """The shell command that checks one GPU: the helper under timeout(1) (see TIMED_OUT), in PCI
    bus order. --foreground keeps the helper in the caller's process group, so that whatever ends
    the caller's (a lost connection's hang-up, a job's end) ends the helper too. helper and seed
    are shell words (quoted, or parameters)."""
    return (f"CUDA_DEVICE_ORDER=PCI_BUS_ID timeout --foreground -k 5 {timeout} {helper} --seed {seed} "
            f"--units {units} --json")


def now() -> str:
    """The time in UTC, as records give it: RFC 3339 with milliseconds."""
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def printable(text: str) -> str:
    """text with every character that a terminal or Slurm would act on (controls, escapes, line
    and format characters) shown as a Python escape: what a machine says is never obeyed."""
    return "".join(character if character.isprintable() else character.encode("unicode_escape").decode("ascii")
                   for character in text)


@dataclass(frozen=True)
class Record:
    """What one check of one GPU showed; a machine not checked has one, with no task."""

    engine: str
    machine: str
    task: Optional[int]
    seed: Optional[str]
    units: Optional[int]
    issued: Optional[str]
    answered: Optional[str]
    exit_status: Optional[int]
    stderr: str
    verdict: str
    detail: str
    report: Optional[Dict[str, Any]]

    def line(self) -> str:
        """The record as its JSON line (without the line end), schema first."""
        return json.dumps({"schema": SCHEMA, **self.__dict__})

    @classmethod
    def from_line(cls, line: str) -> "Record":
        """A record from its JSON line; ValueError, saying why, when the line is not one."""
        try:
            values = json.loads(line)
        except ValueError as error:
            raise ValueError(f"not JSON: {error}") from None
        if not isinstance(values, dict) or values.pop("schema", None) not in SCHEMAS:
            raise ValueError(f"not a record of schema {' or '.join(map(str, SCHEMAS))}")
        if list(values) != list(_TYPES):
            raise ValueError(f"keys {', '.join(values)}; a record has {', '.join(_TYPES)}")
        for key, types in _TYPES.items():
            if not isinstance(values[key], types) or isinstance(values[key], bool):
                raise ValueError(f"{key} is {json.dumps(values[key])[:40]}")
        report = values["report"]
        if report is not None and any(not isinstance(report.get(key), kind) for key, kind in _REPORT_TYPES.items()):
            raise ValueError(f"report lacks one of {', '.join(_REPORT_TYPES)}")
        if values["verdict"] not in VERDICTS:
            raise ValueError(f"unknown verdict {values['verdict']!r}")
        return cls(**values)


def unchecked(engine: str, machine: str, verdict: str, detail: str) -> Record:
    """The record of a machine whose GPUs were not checked (skipped, unreachable...)."""
    return Record(engine, machine, None, None, None, None, now(), None, "", verdict, detail, None)


def unreached(engine: str, machine: str, task: int, seed: str, units: int, issued: Optional[str],
              detail: str) -> Record:
    """The record of a GPU whose check did not run, or whose answer was lost, for a reason of the
    engine's or the coordinator's: no evidence against the machine."""
    return Record(engine, machine, task, seed, units, issued, now(), None, "", "unreached", detail, None)


def _last_line(output: bytes) -> str:
    lines = [line for line in output.split(b"\n") if line.strip()]
    return lines[-1].rstrip(b"\r").decode("utf-8", "replace") if lines else ""


def judge(engine: str, machine: str, task: int, seed: str, units: int, issued: Optional[str], timeout: int,
          exit_status: int, stdout: bytes, stderr: bytes, expected: Optional[Digests] = None,
          answered: Optional[str] = None, seconds: Optional[float] = None) -> Record:
    """The record of one helper run that ended with exit_status: its report checked against the seed
    and units (or the expected digests for them) when it is 0, its failure line (stderr's last)
    otherwise, no-answer when timeout(1) ended it. A helper killed within `seconds` (at most the
    time it can have run) shorter than its limit was ended by the engine: unreached. answered: when
    the answer came (default: now)."""
    answered = answered or now()

    def record(verdict: str, detail: str, report: Optional[Dict[str, Any]] = None,
               status: Optional[int] = None) -> Record:
        return Record(engine, machine, task, seed, units, issued, answered, status,
                      stderr[:STDERR_BYTES].decode("utf-8", "replace"), verdict, detail, report)

    if exit_status in KILLED and seconds is not None and seconds < timeout:
        return record("unreached", f"ended by SIG{'KILL' if exit_status == 137 else 'TERM'} after {seconds:.0f} s, "
                      f"before its limit: the job was ended", status=exit_status)
    if exit_status == TIMED_OUT or exit_status in KILLED:
        return record("no-answer", f"no answer within {timeout} s")
    if exit_status != 0:
        return record("failed", _last_line(stderr) or f"exit status {exit_status}, nothing said", status=exit_status)
    try:
        return record("passed", "", check_report(stdout, seed, units, expected=expected).__dict__, 0)
    except ReportMismatch as mismatch:
        return record("mismatch", str(mismatch).replace("\n", "; "), mismatch.report.__dict__, 0)
    except MalformedReport as malformed:
        return record("malformed", str(malformed), status=0)


def append(path: str, records: Iterable[Record]) -> None:
    """Appends the records' lines to a file whole, under an exclusive lock: many writers at once
    never interleave their lines, and a line torn by a writer killed midway ends before them."""
    text = "".join(record.line() + "\n" for record in records).encode("utf-8")
    with open(path, "a+b") as file:
        fcntl.flock(file, fcntl.LOCK_EX)
        end = file.seek(0, os.SEEK_END)
        if end and os.pread(file.fileno(), 1, end - 1) != b"\n":
            text = b"\n" + text
        file.write(text)


def read_records(paths: Sequence[str]) -> Tuple[List[Record], List[str]]:
    """The records of the files, and "file:line: why" for each line that is not one (a torn or blank
    line, an odd record) or file that cannot be read."""
    records, problems = [], []
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="surrogateescape", newline="\n") as file:
                for number, line in enumerate(file, 1):
                    try:
                        records.append(Record.from_line(line))
                    except ValueError as error:
                        problems.append(f"{path}:{number}: {'blank line' if not line.strip() else error}")
        except OSError as error:
            problems.append(f"{path}: {error.strerror or error}")
    return records, problems


def seconds(stamp: Optional[str]) -> float:
    """A record's time in seconds since the Unix epoch; 0 (the oldest) when it has none or an odd one."""
    try:
        return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() if stamp else 0.0
    except ValueError:
        return 0.0


def in_time_order(records: Iterable[Record]) -> List[Record]:
    """The records by when they were answered (files of many engines interleave), ties as given."""
    return sorted(records, key=lambda record: seconds(record.answered))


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
