"""Every GPU of a Slurm cluster's nodes, each with a seed of its own, checked through Slurm's own
client commands: the GPUs in jobs of bounded size side by side (srun --multi-prog, a task per GPU,
bound to it by Slurm), every answer verified here as it arrives, one record per GPU, and on
request the nodes whose own answers show a fault drained.

A failure costs only its own: a job that cannot get its nodes is split into one job a node, a node
that cannot be allocated or launched gets "unreached" records in Slurm's words, and only a node's
own answers (EVIDENCE) drain it."""

import os
import re
import secrets
import selectors
import signal
import subprocess
import sys
import tempfile
import time
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Callable, Deque, Dict, List, Optional, Sequence, Tuple

from . import MAX_REPORT_BYTES, Digests, expected_digests, new_seed
from .records import (EVIDENCE, STDERR_BYTES, Record, append, helper_command, judge, now, printable, summary,
                      unchecked, unreached)

#: States in which a node takes a job; any other (down, drained, ...) or any mark after the state
#: (not responding, powered off or powering up, reboot or maintenance pending...) skips the node.
RUNNABLE_STATES = ("idle", "mixed", "allocated", "completing")
STATE_MARKS = "*~#!%$@^-"
#: Slurm before 25.11 refuses a --multi-prog file larger than this.
PROGRAM_BYTES = 60000
#: sruns at once, each a job of whole nodes whose program file fits PROGRAM_BYTES.
SRUNS = 16
#: srun's words when the controller, not a node, kept a job from its nodes (an overloaded or
#: restarting slurmctld): the same job is tried again later, up to TRIES times in all.
CONTROLLER_TROUBLE = ("Socket timed out", "Unable to contact slurm controller", "Zero Bytes were transmitted",
                      "Connection refused", "Connection reset")
TRIES = 3
RETRY_SECONDS = 10
#: How long a job may wait for its nodes while Slurm gives no reason (defer, backfill) or
#: "Priority"; any other reason gives up at once.
ALLOCATION_SECONDS = 60
WAITING_REASONS = ("None", "Priority")
#: Beyond --timeout, for Slurm to launch and end a step; then srun is told to end.
LAUNCH_SECONDS = 60
#: How long srun has to end its step once told, before it is killed and its job cancelled.
GRACE_SECONDS = 10
REASON_CHARACTERS = 120


class SlurmError(Exception):
    """A Slurm command failed; the message is its own."""


@dataclass(frozen=True)
class Options:
    partition: Optional[str]
    hostlist: Optional[str]
    account: Optional[str]
    qos: Optional[str]
    reservation: Optional[str]
    units: int
    helper: str
    timeout: int
    drain: bool
    records: Optional[str]


@dataclass(frozen=True)
class Node:
    name: str
    partition: str
    gpus: int
    used: int  # GPUs held by jobs
    state: str
    reason: str


def client_environment() -> Dict[str, str]:
    """The caller's environment without Slurm's job and option variables, which inside a job or an
    salloc shell would make srun join that job or take its options; SLURM_CONF finds the cluster."""
    return {name: value for name, value in os.environ.items()
            if name == "SLURM_CONF" or not name.startswith(("SLURM_", "SRUN_", "SALLOC_", "SBATCH_", "SCRUN_"))}


def slurm(*command: str, timeout: Optional[float] = 120) -> str:
    try:
        ran = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=timeout,
                             env=client_environment(), stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SlurmError(f"{command[0]}: {error}") from None
    if ran.returncode != 0:
        said = (ran.stderr or ran.stdout).strip().splitlines() or [f"status {ran.returncode}"]
        raise SlurmError(f"{command[0]}: {said[-1]}")
    return ran.stdout


def gpu_count(gres: str) -> int:
    """The GPUs in a GRES text such as "gpu:2", "gpu:a100:4(S:0-1)" or "gpu:(null):1(IDX:0)"."""
    return sum(int(count) for count in re.findall(r"(?:^|,)gpu(?::[^:,(]*)?:(\d+)", gres))


def cluster_nodes(partition: Optional[str], hostlist: Optional[str]) -> List[Node]:
    """The named nodes, or every node with gpu GRES; of the partition given, or each in its default
    partition if it is in that one, else in the first that sinfo lists it in."""
    command = ["sinfo", "-h", "-N", "-O", "NodeList:|,Partition:|,Gres:|,GresUsed:|,StateLong:|,Reason:"]
    listed: Dict[str, List[Tuple[bool, Node]]] = {}
    for line in slurm(*command, *(["-p", partition] if partition else [])).splitlines():
        name, part, gres, used, state, reason = (field.strip() for field in line.split("|", 5))
        node = Node(name, part.rstrip("*"), gpu_count(gres), gpu_count(used), state, reason.rstrip("|").strip())
        listed.setdefault(name, []).append((part.endswith("*"), node))
    chosen = {name: next((node for default, node in rows if default), rows[0][1]) for name, rows in listed.items()}
    if not hostlist:
        return [node for node in chosen.values() if node.gpus > 0]
    named = dict.fromkeys(slurm("scontrol", "show", "hostnames", hostlist).split())
    if not named:
        raise SlurmError(f"scontrol show hostnames: {hostlist!r} names no node")
    missing = f"not in partition {partition}" if partition else "unknown to Slurm"
    return [chosen.get(name, Node(name, "", 0, 0, missing, "")) for name in named]


def why_skipped(node: Node) -> Optional[str]:
    """Why the node is not run, or None."""
    if node.state.rstrip(STATE_MARKS) not in RUNNABLE_STATES or node.state[-1:] in STATE_MARKS:
        return f"{node.state}: {node.reason}" if node.reason not in ("", "none") else node.state
    if node.gpus == 0:
        return "no gpu GRES"
    if node.used > 0:
        return f"busy: {node.used} of {node.gpus} GPUs held by other jobs"
    return None


def quoted(word: str) -> str:
    """word as one argument of a --multi-prog line, whose parser takes single quotes and
    backslashes as sh does, but not double quotes."""
    return "'" + word.replace("'", "'\\''") + "'"


class Output:
    """One task's stream as srun forwards it: its first bytes and its last, each bounded."""

    def __init__(self, head: int, tail: int):
        self.head, self.tail, self.head_limit, self.tail_limit = bytearray(), bytearray(), head, tail
        self.ended = False

    def add(self, data: bytes) -> None:
        room = self.head_limit - len(self.head)
        self.head += data[:room]
        if len(data) > room and self.tail_limit:
            self.tail = (self.tail + data[max(room, 0):])[-self.tail_limit:]

    def bytes(self) -> bytes:
        return bytes(self.head + self.tail)


def report_output() -> Output:
    return Output(MAX_REPORT_BYTES + 1, 0)  # a longer report is malformed whatever follows


def stderr_output() -> Output:
    return Output(STDERR_BYTES, STDERR_BYTES)  # the record's part, and the last line


@dataclass(eq=False)
class Task:
    """One GPU's check."""

    node: Node
    slot: int
    seed: str
    expected: "Future[Digests]"
    issued: Optional[str] = None
    launched: Optional[float] = None  # when its job got its nodes (monotonic)
    answered: Optional[str] = None
    arrived: float = 0.0  # when its answer came (monotonic)
    told: str = ""  # why its srun was told to end, if it was
    status: Optional[int] = None
    stdout: Output = field(default_factory=report_output)
    stderr: Output = field(default_factory=stderr_output)
    record: Optional[Record] = None


@dataclass(eq=False)
class Step:
    """One srun: a job of whole nodes of one partition, a task per GPU."""

    partition: str
    tasks: List[Task]
    tries: int = 1
    not_before: float = 0.0
    process: Optional["subprocess.Popen[bytes]"] = None
    folder: Optional[tempfile.TemporaryDirectory] = None  # type: ignore[type-arg]
    started: float = 0.0
    job: Optional[str] = None
    allocated: Optional[float] = None
    answered_any: bool = False
    told: Optional[float] = None  # when srun was told to end
    why_told: str = ""
    srun_lines: List[str] = field(default_factory=list)
    endings: Dict[int, str] = field(default_factory=dict)  # srun's word on a task that ended otherwise
    launch_failed: Dict[str, str] = field(default_factory=dict)  # node: srun's line
    buffers: Dict[int, bytearray] = field(default_factory=dict)
    open_streams: int = 2

    @property
    def nodes(self) -> List[str]:
        return list(dict.fromkeys(task.node.name for task in self.tasks))


def steps_of(tasks: Sequence[Task], line: Callable[[int, Task], str]) -> List[Step]:
    """The tasks in steps of whole nodes of one partition each, every program file within
    PROGRAM_BYTES (line gives a task's program line at an index)."""
    by_node: Dict[str, List[Task]] = {}
    for task in tasks:
        by_node.setdefault(task.node.name, []).append(task)
    steps: List[Step] = []
    filling: Dict[str, Tuple[Step, int]] = {}  # partition: its last step and that step's bytes
    for mine in by_node.values():
        partition = mine[0].node.partition
        step, size = filling.get(partition, (None, 0))
        first = len(step.tasks) if step else 0
        grown = size + sum(len(line(first + index, task)) for index, task in enumerate(mine))
        if step is None or grown > PROGRAM_BYTES:
            step = Step(partition, [])
            steps.append(step)
            grown = sum(len(line(index, task)) for index, task in enumerate(mine))
        step.tasks.extend(mine)
        filling[partition] = (step, grown)
    return steps


def once_each(records: List[Record]) -> List[Record]:
    """A node's records, with every passed GPU whose bus id another passed GPU of the node also
    reported turned "duplicate": each GPU answers once, or its node's GPU binding is broken."""
    slots: Dict[str, List[int]] = {}
    for record in records:
        if record.verdict == "passed" and record.report:
            slots.setdefault(record.report["gpu_uuid"], []).append(record.task or 0)
    twice = {bus: tasks for bus, tasks in slots.items() if len(tasks) > 1}
    marked = []
    for record in records:
        bus = record.report["gpu_uuid"] if record.verdict == "passed" and record.report else None
        if bus in twice:
            record = replace(record, verdict="duplicate",
                             detail=f"bus id {bus} answered for GPUs {', '.join(map(str, twice[bus]))} of this node")
        marked.append(record)
    return marked


ENDING = re.compile(r"srun: error: (\S+): tasks? ([\d,-]+): (.*)$")
LAUNCH_FAILED = re.compile(r"srun: error: Task launch for \S+ failed on node ([^\s:]+): ")
QUEUED = re.compile(r"srun: job (\d+) queued and waiting for resources")
ALLOCATED = re.compile(r"srun: jobid (\d+): nodes\(")
LABELLED = re.compile(rb" *(\d+): ?(.*)\Z", re.S)
LINE_BYTES = 1 << 20  # a longer run without a line end is taken as a line


class Check:
    """The checks of the runnable nodes' GPUs: sruns started, watched and read side by side, each
    answer judged as it arrives, each node's records written once all its GPUs have theirs."""

    def __init__(self, options: Options, write: Callable[[List[Record]], None]):
        self.options, self.write = options, write
        # Each task's last line on each stream: the helper's status, after all it wrote there.
        self.marker = f"mavo-edge-fleet-{secrets.token_hex(8)}-status"
        self.status_line = re.compile(rb"(.*)" + self.marker.encode() + rb" (\d+)\Z", re.S)
        self.waiting: Deque[Step] = deque()
        self.later: List[Step] = []  # to be tried again once their time comes
        self.running: List[Step] = []
        self.answered: List[Task] = []
        self.nodes: Dict[str, List[Task]] = {}
        self.selector = selectors.DefaultSelector()
        self.pool: ThreadPoolExecutor
        self.interrupted = 0
        self.passed = self.not_passed = self.total = 0
        self.last_progress = self.last_reasons = 0.0

    def expected(self, seed: str) -> "Future[Digests]":
        return self.pool.submit(expected_digests, seed, self.options.units, threads=1)

    def line(self, index: int, task: Task) -> str:
        """The task's line of the program file: the helper's command, then its status on both streams."""
        options = self.options
        script = (helper_command('"$0"', '"$1"', options.units, options.timeout) +
                  f'; s=$?; echo "{self.marker} $s"; echo "{self.marker} $s" >&2')
        return f"{index} sh -c {quoted(script)} {quoted(options.helper)} {task.seed}\n"

    def run(self, nodes: Sequence[Node]) -> None:
        # The expected digests need only the seeds: computed while the cluster works.
        with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            self.pool = pool
            tasks = []
            for node in nodes:
                for slot in range(node.gpus):
                    seed = new_seed()
                    tasks.append(Task(node, slot, seed, self.expected(seed)))
                    self.nodes.setdefault(node.name, []).append(tasks[-1])
            self.total = len(tasks)
            self.waiting.extend(steps_of(tasks, self.line))
            try:
                while self.waiting or self.later or self.running or self.answered:
                    self.turn()
            finally:
                for step in list(self.running):  # only after a failure of this program's own
                    assert step.process
                    step.process.kill()
                    self.cancel(step)
                pool.shutdown(cancel_futures=True)
        self.progress(final=True)

    def turn(self) -> None:
        clock = time.monotonic()
        self.waiting.extend(step for step in self.later if step.not_before <= clock)
        self.later = [step for step in self.later if step.not_before > clock]
        if self.interrupted:
            self.waiting.extend(self.later)
            self.later = []
            while self.waiting:
                self.lost(self.waiting.popleft().tasks, "interrupted before its check started")
            for step in self.running:
                self.tell(step, "interrupted")
        while self.waiting and len(self.running) < SRUNS:
            self.start(self.waiting.popleft())
        for key, _ in self.selector.select(0.2 if self.running else 0.02):
            self.read(key.data, key.fileobj)
        clock = time.monotonic()
        if clock - self.last_reasons >= 2:
            self.give_up_waiting(clock)
        for step in list(self.running):
            self.watch(step, clock)
        self.judge_answered()
        self.progress()

    def start(self, step: Step) -> None:
        options = self.options
        step.folder = tempfile.TemporaryDirectory(prefix="mavo-edge-fleet-")
        hosts, program = Path(step.folder.name, "hosts"), Path(step.folder.name, "program")
        hosts.write_text("".join(f"{task.node.name}\n" for task in step.tasks))
        program.write_text("".join(self.line(index, task) for index, task in enumerate(step.tasks)))
        chosen = (("account", options.account), ("qos", options.qos), ("reservation", options.reservation))
        command = ["srun", "--verbose", "--job-name=mavo-edge-fleet", f"--partition={step.partition}",
                   *(f"--{name}={value}" for name, value in chosen if value), "--distribution=arbitrary",
                   f"--ntasks={len(step.tasks)}", "--gpus-per-task=1", "--cpus-per-task=1", "--label", "--no-kill",
                   "--kill-on-bad-exit=0", f"--time={(options.timeout + LAUNCH_SECONDS + 59) // 60}",
                   "--multi-prog", str(program)]
        issued = now()
        for task in step.tasks:
            task.issued, task.told = issued, ""
        step.started = time.monotonic()
        try:
            # A session of its own: a terminal's signals reach this command, which tells srun.
            step.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, start_new_session=True,
                                            env={**client_environment(), "SLURM_HOSTFILE": str(hosts)})
        except OSError as error:
            step.folder.cleanup()
            self.lost(step.tasks, f"srun: {error}")
            return
        for pipe in (step.process.stdout, step.process.stderr):
            assert pipe
            os.set_blocking(pipe.fileno(), False)
            step.buffers[pipe.fileno()] = bytearray()
            self.selector.register(pipe, selectors.EVENT_READ, step)
        self.running.append(step)

    def read(self, step: Step, pipe) -> None:  # type: ignore[no-untyped-def]
        assert step.process
        errors = pipe is step.process.stderr
        buffer = step.buffers[pipe.fileno()]
        try:
            data = os.read(pipe.fileno(), 1 << 16)
        except BlockingIOError:
            return
        if not data:
            self.selector.unregister(pipe)
            step.open_streams -= 1
            if buffer:
                self.take(step, errors, bytes(buffer))
            return
        buffer += data
        # Lines end with LF alone: no other character that a task writes splits them.
        *lines, rest = buffer.split(b"\n")
        if len(rest) > LINE_BYTES:
            lines.append(rest)
            rest = bytearray()
        step.buffers[pipe.fileno()] = bytearray(rest)
        for line in lines:
            self.take(step, errors, bytes(line))

    def take(self, step: Step, errors: bool, line: bytes) -> None:
        """One line from srun: a task's (behind its label) or srun's own."""
        found = LABELLED.match(line)
        if not found or int(found.group(1)) >= len(step.tasks):
            if errors:
                self.srun_said(step, line.decode("utf-8", "replace"))
            return
        task = step.tasks[int(found.group(1))]
        step.answered_any = True
        output = task.stderr if errors else task.stdout
        if output.ended:
            return
        ended = self.status_line.match(found.group(2))
        if not ended:
            output.add(found.group(2) + b"\n")
            return
        output.add(ended.group(1))
        output.ended = True
        if task.status is None:
            task.status, task.answered, task.arrived = int(ended.group(2)), now(), time.monotonic()
            self.answered.append(task)

    def srun_said(self, step: Step, text: str) -> None:
        if found := QUEUED.match(text):
            step.job = found.group(1)
        elif found := ALLOCATED.match(text):
            step.job, step.allocated = found.group(1), time.monotonic()
            for task in step.tasks:
                task.launched = step.allocated
        elif found := LAUNCH_FAILED.match(text):
            step.launch_failed[found.group(1)] = text.removeprefix("srun: error: ")
        elif found := ENDING.match(text):
            for part in found.group(2).split(","):
                first, _, last = part.partition("-")
                for index in range(int(first), int(last or first) + 1):
                    step.endings[index] = found.group(3)
        if text.startswith(("srun: error: ", "srun: fatal: ", "slurmstepd: ")):
            step.srun_lines = step.srun_lines[-9:] + [text]

    def give_up_waiting(self, clock: float) -> None:
        """Tells each srun whose job waits for a reason other than WAITING_REASONS to end."""
        self.last_reasons = clock
        queued = {step.job: step for step in self.running if step.job and step.allocated is None and step.told is None}
        if not queued:
            return
        try:
            listed = slurm("squeue", "-h", "-j", ",".join(queued), "-t", "PD", "-o", "%i %r", timeout=30)
        except SlurmError:
            return  # the controller may answer next time; the allocation's limit holds meanwhile
        for job, reason in (line.split(" ", 1) for line in listed.splitlines() if " " in line):
            if job in queued and reason.strip() not in WAITING_REASONS:
                self.tell(queued[job], f"not allocated: pending ({reason.strip()})")

    def watch(self, step: Step, clock: float) -> None:
        assert step.process
        limit = self.options.timeout + LAUNCH_SECONDS
        if step.told is None and step.allocated is None and clock > step.started + ALLOCATION_SECONDS:
            self.tell(step, f"not allocated within {ALLOCATION_SECONDS} s")
        elif step.told is None and step.allocated is not None and clock > step.allocated + limit:
            self.tell(step, f"srun did not end within {limit} s of its allocation")
        elif step.told is not None and clock > step.told + GRACE_SECONDS and step.process.poll() is None:
            step.process.kill()
        if step.open_streams == 0 and step.process.poll() is not None:
            self.finish(step)

    def tell(self, step: Step, why: str) -> None:
        """Tells srun to end: it ends its step, or revokes its job while that waits."""
        assert step.process
        if step.told is None and step.process.poll() is None:
            step.told, step.why_told = time.monotonic(), why
            for task in step.tasks:
                task.told = why
            step.process.terminate()

    def cancel(self, step: Step) -> None:
        if step.job:
            try:
                slurm("scancel", step.job, timeout=30)
            except SlurmError as error:
                print(f"mavo-edge-fleet: job {step.job}: {error}", file=sys.stderr)
        if step.folder:
            step.folder.cleanup()

    def finish(self, step: Step) -> None:
        """srun ended: each task answered, or is tried again (later, or in a job of its node's own),
        or lost."""
        assert step.process and step.process.stdout and step.process.stderr
        self.running.remove(step)
        status = step.process.returncode
        step.process.stdout.close()
        step.process.stderr.close()
        if step.told is not None:
            self.cancel(step)  # by id: whatever srun left of its job ends with it
        elif step.folder:
            step.folder.cleanup()
        for task in step.tasks:
            if task.status is not None:  # what else came of its streams is all there is
                task.stdout.ended = task.stderr.ended = True
        silent = [(index, task) for index, task in enumerate(step.tasks) if task.status is None]
        if not silent:
            return
        said = step.srun_lines[-1].removeprefix("srun: error: ") if step.srun_lines else f"srun status {status}"
        if step.allocated is None and not step.answered_any:
            if not step.why_told and any(words in said for words in CONTROLLER_TROUBLE) and step.tries < TRIES:
                self.later.append(Step(step.partition, step.tasks, step.tries + 1,
                                       time.monotonic() + RETRY_SECONDS * step.tries))
                return
            if len(step.nodes) > 1 and not self.interrupted:  # one node kept all from their job: a job a node
                self.waiting.extendleft(reversed([Step(step.partition, [task for task in step.tasks if
                                                                      task.node.name == name]) for name in step.nodes]))
                return
            self.lost([task for _, task in silent], step.why_told or f"not allocated: {said}")
            return
        # Tasks of nodes that launched, ended with the step for a reason of srun's: once more, with fresh seeds.
        again = [task for _, task in silent if task.node.name not in step.launch_failed]
        if again and not step.why_told and step.tries < TRIES and not self.interrupted:
            for task in again:
                task.seed, task.launched = new_seed(), None
                task.expected = self.expected(task.seed)
                task.stdout, task.stderr = report_output(), stderr_output()
            for retry in steps_of(again, self.line):
                retry.tries, retry.not_before = step.tries + 1, time.monotonic() + RETRY_SECONDS
                self.later.append(retry)
            silent = [(index, task) for index, task in silent if task not in again]
        for index, task in silent:
            ending = step.endings.get(index)
            self.lost([task], step.launch_failed.get(task.node.name) or step.why_told or
                      (f"ended by Slurm: {ending}" if ending else f"srun ended before the answer came: {said}"))

    def lost(self, tasks: Sequence[Task], why: str) -> None:
        for task in tasks:
            task.record = unreached("slurm", task.node.name, task.slot, task.seed, self.options.units, task.issued, why)
            self.settle(task)

    def judge_answered(self) -> None:
        waiting = []
        for task in self.answered:
            if not (task.stdout.ended and task.stderr.ended) or task.status == 0 and not task.expected.done():
                waiting.append(task)
                continue
            expected = task.expected.result() if task.status == 0 and not task.expected.exception() else None
            assert task.status is not None
            record = judge("slurm", task.node.name, task.slot, task.seed, self.options.units, task.issued,
                           self.options.timeout, task.status, task.stdout.bytes(), task.stderr.bytes(),
                           expected, task.answered, task.arrived - task.launched if task.launched else None)
            # Killed as its srun was told to end: why it was told, as for the tasks that said nothing.
            task.record = replace(record, detail=task.told) if record.verdict == "unreached" and task.told else record
            self.settle(task)
        self.answered = waiting

    def settle(self, task: Task) -> None:
        """Writes the task's node's records once every GPU of it has one."""
        tasks = self.nodes.get(task.node.name, [])
        if not tasks or any(task.record is None for task in tasks):
            return
        del self.nodes[task.node.name]
        records = once_each([task.record for task in tasks if task.record])
        passed = sum(record.verdict == "passed" for record in records)
        self.passed, self.not_passed = self.passed + passed, self.not_passed + len(records) - passed
        self.write(records)

    def progress(self, final: bool = False) -> None:
        """On a terminal, the count so far on one line of standard error."""
        clock = time.monotonic()
        if not sys.stderr.isatty() or not final and clock - self.last_progress < 0.5:
            return
        self.last_progress = clock
        end = "\n" if final else ""
        sys.stderr.write(f"\rmavo-edge-fleet: {self.passed + self.not_passed} of {self.total} GPUs answered: "
                         f"{self.passed} passed, {self.not_passed} not passed{end}")
        sys.stderr.flush()


def drain(records: Sequence[Record]) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]:
    """Drains each node with a GPU whose own answer shows a fault (the first such GPU's verdict and
    detail, escaped, as the reason); (node, reason) drained and (node, Slurm's word) not."""
    drained: Dict[str, str] = {}
    refused: Dict[str, str] = {}
    for record in records:
        if record.verdict in EVIDENCE and record.machine not in drained and record.machine not in refused:
            reason = printable(f"mavo-edge: {record.verdict}: {record.detail}")
            if len(reason) > REASON_CHARACTERS:
                reason = reason[:REASON_CHARACTERS - 3] + "..."
            try:
                slurm("scontrol", "update", f"NodeName={record.machine}", "State=DRAIN", f"Reason={reason}")
                drained[record.machine] = reason
            except SlurmError as error:
                refused[record.machine] = str(error)
    return list(drained.items()), list(refused.items())


def run(options: Options) -> int:
    """The command: records on standard output (or appended to options.records) as they come, the
    summary on standard error; the exit status as mavo_edge.fleet documents it."""
    written: List[Record] = []

    def write(records: List[Record]) -> None:
        written.extend(records)
        if options.records:
            append(options.records, records)
        else:
            sys.stdout.write("".join(record.line() + "\n" for record in records))
            sys.stdout.flush()

    check = Check(options, write)

    def interrupt(number: int, _frame: object) -> None:
        check.interrupted = number

    previous = {number: signal.signal(number, interrupt) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        nodes = cluster_nodes(options.partition, options.hostlist)
        skipped = {node.name: why for node in nodes if (why := why_skipped(node))}
        write([unchecked("slurm", name, "skipped", why) for name, why in skipped.items()])
        runnable = [node for node in nodes if node.name not in skipped]
        if runnable and not check.interrupted:
            check.run(runnable)
    except SlurmError as error:
        print(f"mavo-edge-fleet: {error}", file=sys.stderr)
        return 1
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    drained, refused = drain(written) if options.drain and not check.interrupted else ([], [])
    sys.stderr.write(summary(written))
    for node, reason in drained:
        print(f"drained {node}: {reason}", file=sys.stderr)
    for node, why in refused:
        print(f"mavo-edge-fleet: could not drain {node}: {why}", file=sys.stderr)
    if check.interrupted:
        print(f"mavo-edge-fleet: interrupted by {signal.Signals(check.interrupted).name}: the GPUs that had not "
              f"answered are unreached{', and no node was drained' if options.drain else ''}", file=sys.stderr)
        return 128 + check.interrupted
    if not any(record.task is not None for record in written):
        print("mavo-edge-fleet: no GPU checked: " + ("every node was skipped" if written else "no node has gpu GRES"),
              file=sys.stderr)
        return 3
    return 0 if not refused and all(record.verdict in ("passed", "skipped") for record in written) else 1
