"""Records of a fleet's checks, whatever engine ran them: one per GPU checked (or per machine not
checked), one JSON line each, appended whole and read back with every odd value named."""

import fcntl
import json
import os
import sys
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from .text import lines

SCHEMA = 2
#: The schemas read: 1 lacked the verdicts "duplicate" and "unreached".
SCHEMAS = (1, 2)
#: The verdicts, best first.
VERDICTS = ("passed", "mismatch", "malformed", "failed", "no-answer", "duplicate", "unreached", "skipped")
#: The most GPUs one machine is taken to have: a slot beyond is not one.
SLOTS = 4096
_WORD = 1 << 64  # report numbers are unsigned 64-bit


def now() -> str:
    """The time in UTC, as records give it: RFC 3339 with milliseconds."""
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def seconds(stamp: str) -> float:
    """A record's time (RFC 3339, as now() gives it) in seconds since the Unix epoch; ValueError
    when it is not one."""
    if not stamp[:4].isdigit() or "T" not in stamp:
        raise ValueError(stamp)
    moment = datetime.fromisoformat(stamp.replace("Z", "+00:00"))
    if moment.tzinfo is None:
        raise ValueError(stamp)
    return moment.timestamp()


@dataclass(frozen=True)
class Record:
    """What one check of one GPU showed; a machine not checked has one, with no task."""

    engine: str
    machine: str
    task: Optional[int]
    seed: Optional[str]
    units: Optional[int]
    issued: Optional[str]
    answered: str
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
        """A record from its JSON line; ValueError naming the field and what is wrong with it when
        the line is not one."""
        try:
            values = json.loads(line)
        except (ValueError, RecursionError) as error:
            raise ValueError(f"not JSON: {error}") from None
        if not isinstance(values, dict) or values.pop("schema", None) not in SCHEMAS:
            raise ValueError(f"not a record of schema {' or '.join(map(str, SCHEMAS))}")
        if list(values) != list(_CHECKS):
            raise ValueError(f"keys {', '.join(values)}; a record has {', '.join(_CHECKS)}")
        for key, check in _CHECKS.items():
            _expect(key, values[key], check)
        report = values["report"]
        if report is not None:
            if list(report) != list(_REPORT_CHECKS):
                raise ValueError(f"report has keys {', '.join(report)}; a report has {', '.join(_REPORT_CHECKS)}")
            for key, check in _REPORT_CHECKS.items():
                _expect(f"report.{key}", report[key], check)
        return cls(**values)


def _expect(name: str, value: Any, check: Tuple[str, Any]) -> None:
    what, accepts = check
    if not accepts(value):
        raise ValueError(f"{name} is {_shown(value)}: not {what}")


def _shown(value: Any) -> str:
    big = isinstance(value, int) and abs(value) >= 10 ** 30
    text = f"a number of {len(str(value))} digits" if big else json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _whole(low: int, high: int) -> Any:
    return lambda value: type(value) is int and low <= value < high


def _time(value: Any) -> bool:
    try:
        seconds(value)
        return True
    except (TypeError, ValueError, OverflowError):
        return False


def _nullable(check: Any) -> Any:
    return lambda value: value is None or check(value)


def _text(value: Any) -> bool:
    return isinstance(value, str)


def _hex16(value: Any) -> bool:
    return isinstance(value, str) and len(value) == 16 and all(c in "0123456789abcdef" for c in value)


#: Each key of a record: what it holds, and the test of it.
_CHECKS: Dict[str, Tuple[str, Any]] = {
    "engine": ("a text", _text),
    "machine": ("a text", _text),
    "task": (f"null or a GPU slot from 0 to {SLOTS - 1}", _nullable(_whole(0, SLOTS))),
    "seed": ("null or a text", _nullable(_text)),
    "units": ("null or a whole number from 1 to 2^64 - 1", _nullable(_whole(1, _WORD))),
    "issued": ("null or an RFC 3339 time", _nullable(_time)),
    "answered": ("an RFC 3339 time", _time),
    "exit_status": ("null or a whole number from 0 to 255", _nullable(_whole(0, 256))),
    "stderr": ("a text", _text),
    "verdict": (f"one of {', '.join(VERDICTS)}", lambda value: value in VERDICTS),
    "detail": ("a text", _text),
    "report": ("null or an object", lambda value: value is None or isinstance(value, dict)),
}
_REPORT_CHECKS: Dict[str, Tuple[str, Any]] = {
    "xor_value": ("16 lower-case hex digits", _hex16),
    "sum_value": ("16 lower-case hex digits", _hex16),
    "gpu_name": ("a text", _text),
    "gpu_uuid": ("a text", _text),
    "duration_ms": ("a whole number from 0 to 2^64 - 1", _whole(0, _WORD)),
    "units": ("a whole number from 0 to 2^64 - 1", _whole(0, _WORD)),
}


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
    """The records of the files ("-": standard input), and "file:line: why" for each line that is
    not one (a torn or blank line, an odd value) or file that cannot be read."""
    records, problems = [], []
    for path in paths:
        try:
            if path == "-":
                text = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
            else:
                with open(path, encoding="utf-8", errors="surrogateescape", newline="\n") as file:
                    text = file.read()
        except OSError as error:
            problems.append(f"{path}: {error.strerror or error}")
            continue
        for number, line in enumerate(lines(text), 1):
            try:
                records.append(Record.from_line(line))
            except ValueError as error:
                problems.append(f"{path}:{number}: {'blank line' if not line.strip() else error}")
    return records, problems


def in_time_order(records: Iterable[Record]) -> List[Record]:
    """The records by when they were answered (files of many engines interleave), ties as given."""
    return sorted(records, key=lambda record: seconds(record.answered))
