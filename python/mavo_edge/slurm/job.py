"""One job's life, as a state machine: from its start, through Slurm's queue and its allocation, to
its end, and what then comes of each task: its answer, the same job again later, a job a node, the
slots tried again, or its loss in Slurm's words."""

import enum
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .. import MAX_REPORT_BYTES
from ..records import now
from ..verdicts import STDERR_BYTES
from .plan import LAUNCH_SECONDS, Job, Task
from .srun_output import CONTROLLER_TROUBLE, Allocated, LaunchFailed, Queued, Said, SrunEvent, Status, TasksEnded

#: Runs of a job in all, and the wait before the next, times the runs so far.
TRIES = 3
RETRY_SECONDS = 10
#: How long a job may wait for its nodes while Slurm gives no reason (defer, backfill) or
#: "Priority"; any other reason gives up at once.
ALLOCATION_SECONDS = 60
WAITING_REASONS = ("None", "Priority")
#: How long srun has to end its step once told, before it is killed and its job cancelled.
GRACE_SECONDS = 10
#: How long srun may go on once every task has answered (a step's end that a loaded slurmd never
#: reports), before it is told to end: its answers are all in.
ANSWERED_SECONDS = 30


class State(enum.Enum):
    STARTED = "srun runs, its job has no nodes yet"
    RUNNING = "its job has its nodes"
    TOLD = "srun was told to end"
    ENDED = "srun ended"


class Output:
    """One task's stream as srun forwards it: its first bytes and its last, each bounded."""

    def __init__(self, head: int, tail: int):
        self.head, self.tail, self.head_limit, self.tail_limit = bytearray(), bytearray(), head, tail

    def add(self, data: bytes) -> None:
        room = self.head_limit - len(self.head)
        self.head += data[:room]
        if len(data) > room and self.tail_limit:
            self.tail = (self.tail + data[max(room, 0):])[-self.tail_limit:]

    def bytes(self) -> bytes:
        return bytes(self.head + self.tail)


@dataclass(eq=False)
class Answer:
    """What one task gave: its streams (a longer report is malformed whatever follows; stderr's
    first bytes for the record, its last for the failure line) and, once both streams ended on
    the status line, its status and the GPU it was given."""

    stdout: Output = field(default_factory=lambda: Output(MAX_REPORT_BYTES + 1, 0))
    stderr: Output = field(default_factory=lambda: Output(STDERR_BYTES, STDERR_BYTES))
    ended: List[bool] = field(default_factory=lambda: [False, False])  # stdout, stderr
    status: Optional[int] = None
    device: str = ""
    arrived: float = 0.0  # monotonic
    answered: str = ""  # when, as records give it


@dataclass(frozen=True)
class Ending:
    """What comes of a job's tasks without an answer once its srun ended."""

    later: Optional[Job] = None  # the same job again, after RETRY_SECONDS times its runs
    split: Tuple[Job, ...] = ()  # a job a node, at once
    again: Tuple[Task, ...] = ()  # slots of launched nodes, to be tried again with fresh seeds
    lost: Tuple[Tuple[Task, str], ...] = ()  # with why


class JobLife:
    """One srun's job. start(), then srun's events, its tasks' lines and the clock move it on;
    ending() decides, once srun has ended, what comes of the tasks that did not answer."""

    def __init__(self, job: Job, clock: float):
        self.job, self.state, self.started = job, State.STARTED, clock
        self.slurm_job: Optional[str] = None
        self.allocated: Optional[float] = None
        self.told_at: Optional[float] = None
        self.why_told = ""
        self.answers = [Answer() for _ in job.tasks]
        self.answered_any = False
        self.launch_failed: Dict[str, str] = {}  # node: srun's words
        self.endings: Dict[int, str] = {}  # task: srun's word on a task that ended otherwise
        self.said = ""  # srun's last error

    def on_srun(self, event: SrunEvent, clock: float) -> None:
        if isinstance(event, Queued):
            self.slurm_job = event.job
        elif isinstance(event, Allocated):
            self.slurm_job, self.allocated = event.job, clock
            if self.state is State.STARTED:
                self.state = State.RUNNING
        elif isinstance(event, LaunchFailed):
            self.launch_failed[event.node] = event.words
        elif isinstance(event, TasksEnded):
            self.endings.update(dict.fromkeys(event.tasks, event.why))
        if isinstance(event, (LaunchFailed, TasksEnded, Said)):
            self.said = event.words

    def on_task(self, index: int, errors: bool, text: bytes, status: Optional[Status], clock: float) -> bool:
        """A line of task index's stream (status: the line's status, if it is the last); True when
        the task has now answered on both streams."""
        self.answered_any = True
        answer = self.answers[index]
        if answer.ended[errors]:
            return False
        output = answer.stderr if errors else answer.stdout
        if status is None:
            output.add(text + b"\n")
            return False
        output.add(status.before)
        answer.ended[errors] = True
        if answer.status is None:
            answer.status, answer.device, answer.arrived, answer.answered = status.status, status.device, clock, now()
        return all(answer.ended)

    def due(self, clock: float, timeout: int) -> Optional[str]:
        """Why srun should now be told to end, if it should."""
        if self.state is State.STARTED and clock > self.started + ALLOCATION_SECONDS:
            return f"not allocated within {ALLOCATION_SECONDS} s"
        if self.state is State.RUNNING and self.allocated is not None and \
                clock > self.allocated + timeout + LAUNCH_SECONDS:
            return f"srun did not end within {timeout + LAUNCH_SECONDS} s of its allocation"
        if self.state is State.RUNNING and all(answer.status is not None for answer in self.answers) and \
                clock > max(answer.arrived for answer in self.answers) + ANSWERED_SECONDS:
            return f"srun did not end within {ANSWERED_SECONDS} s of its tasks' answers"
        return None

    def pending(self, reason: str) -> Optional[str]:
        """Why srun should be told to end, given the reason Slurm gives for its job's wait."""
        return None if reason in WAITING_REASONS else f"not allocated: pending ({reason})"

    def tell(self, why: str, clock: float) -> bool:
        """srun is to be told to end (True), unless it was told already or has ended."""
        if self.state in (State.TOLD, State.ENDED):
            return False
        self.state, self.told_at, self.why_told = State.TOLD, clock, why
        return True

    def overdue(self, clock: float) -> bool:
        """Told, and given its grace: srun is to be killed."""
        return self.state is State.TOLD and self.told_at is not None and clock > self.told_at + GRACE_SECONDS

    def ending(self, status: int, interrupted: bool) -> Ending:
        """srun ended with status: what comes of the tasks without an answer."""
        self.state = State.ENDED
        silent = [(index, task) for index, task in enumerate(self.job.tasks) if self.answers[index].status is None]
        if not silent:
            return Ending()
        said = self.said or f"srun status {status}"
        job = self.job
        if self.allocated is None and not self.answered_any:
            if not self.why_told and any(words in said for words in CONTROLLER_TROUBLE) and job.tries < TRIES:
                return Ending(later=Job(job.partition, job.gpus_per_node, job.tasks, job.tries + 1))
            if len(job.nodes) > 1 and not interrupted:  # one node kept all from their job: a job a node
                return Ending(split=tuple(Job(job.partition, job.gpus_per_node,
                                              tuple(task for task in job.tasks if task.node.name == name))
                                          for name in job.nodes))
            return Ending(lost=tuple((task, self.why_told or f"not allocated: {said}") for _, task in silent))
        # Tasks of nodes that launched, ended with the step for a reason of srun's: once more.
        again = tuple(task for _, task in silent if task.node.name not in self.launch_failed)
        if not (again and not self.why_told and job.tries < TRIES and not interrupted):
            again = ()
        lost = tuple((task, self.launch_failed.get(task.node.name) or self.why_told or
                      (f"ended by Slurm: {self.endings[index]}" if index in self.endings else
                       f"srun ended before the answer came: {said}"))
                     for index, task in silent if task not in again)
        return Ending(again=again, lost=lost)
