"""What an srun --label --verbose writes, read into typed events: its own messages about the job
(queued, allocated, a launch that failed, tasks that ended), and its tasks' lines behind their
labels, the last of each stream carrying the helper's status."""

import re
from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

#: A longer run without a line end is taken as a line.
LINE_BYTES = 1 << 20

_QUEUED = re.compile(r"srun: job (\d+) queued and waiting for resources")
_ALLOCATED = re.compile(r"srun: jobid (\d+): nodes\(")
_LAUNCH_FAILED = re.compile(r"srun: error: Task launch for \S+ failed on node ([^\s:]+): ")
_ENDED = re.compile(r"srun: error: (\S+): tasks? ([\d,-]+): (.*)\Z")
_LABELLED = re.compile(rb" *(\d+): ?(.*)\Z", re.S)
#: srun's words when the controller, not a node, kept a job from its nodes (an overloaded or
#: restarting slurmctld).
CONTROLLER_TROUBLE = ("Socket timed out", "Unable to contact slurm controller", "Zero Bytes were transmitted",
                      "Connection refused", "Connection reset")


@dataclass(frozen=True)
class Queued:
    job: str


@dataclass(frozen=True)
class Allocated:
    job: str


@dataclass(frozen=True)
class LaunchFailed:
    node: str
    words: str


@dataclass(frozen=True)
class TasksEnded:
    tasks: Tuple[int, ...]
    why: str
    words: str


@dataclass(frozen=True)
class Said:
    """An error of srun's own, or of a step daemon's: the last of them says why srun ended."""

    words: str


SrunEvent = Union[Queued, Allocated, LaunchFailed, TasksEnded, Said]


def srun_event(line: str) -> Optional[SrunEvent]:
    """The event of one line that srun wrote on its standard error as its own, if it is one."""
    if found := _QUEUED.match(line):
        return Queued(found.group(1))
    if found := _ALLOCATED.match(line):
        return Allocated(found.group(1))
    if found := _LAUNCH_FAILED.match(line):
        return LaunchFailed(found.group(1), line.removeprefix("srun: error: "))
    if found := _ENDED.match(line):
        tasks: List[int] = []
        for part in found.group(2).split(","):
            first, _, last = part.partition("-")
            tasks.extend(range(int(first), int(last or first) + 1))
        return TasksEnded(tuple(tasks), found.group(3), line.removeprefix("srun: error: "))
    if line.startswith(("srun: error: ", "srun: fatal: ", "slurmstepd: ")):
        return Said(line.removeprefix("srun: error: "))
    return None


def labelled(line: bytes, tasks: int) -> Optional[Tuple[int, bytes]]:
    """The task and its text of a line behind a task's label, or None for a line of srun's own."""
    found = _LABELLED.match(line)
    if not found or int(found.group(1)) >= tasks:
        return None
    return int(found.group(1)), found.group(2)


@dataclass(frozen=True)
class Status:
    """A task stream's last line: what the helper wrote before it, its status, the GPU it was given."""

    before: bytes
    status: int
    device: str


def status_line(marker: bytes) -> "re.Pattern[bytes]":
    return re.compile(rb"(.*)" + re.escape(marker) + rb" (\d+) ?([^ ]*)\Z", re.S)


def status_of(text: bytes, pattern: "re.Pattern[bytes]") -> Optional[Status]:
    found = pattern.match(text)
    if not found:
        return None
    return Status(found.group(1), int(found.group(2)), found.group(3).decode("utf-8", "replace"))


class Lines:
    """A pipe's bytes as lines: split at LF alone, the last one kept until its end comes."""

    def __init__(self) -> None:
        self.rest = b""

    def add(self, data: bytes) -> List[bytes]:
        *found, self.rest = (self.rest + data).split(b"\n")
        if len(self.rest) > LINE_BYTES:
            found.append(self.rest)
            self.rest = b""
        return found

    def end(self) -> List[bytes]:
        rest, self.rest = self.rest, b""
        return [rest] if rest else []
