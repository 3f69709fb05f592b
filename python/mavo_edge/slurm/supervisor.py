"""The jobs of a run side by side: sruns started, their pipes read and their lives moved on in one
loop that never waits for a Slurm command (squeue, scancel and the drains run beside it), each
answer judged as it arrives, each node's records handed on once all its GPUs have one."""

import os
import secrets
import selectors
import subprocess
import tempfile
import time
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Deque, Dict, List, Optional, Sequence, Tuple

from .. import Digests, expected_digests, new_seed
from ..records import now
from ..verdicts import NOT_RUN, judge, unreached
from .collect import NodeRecords
from .commands import Background, client_environment
from .job import RETRY_SECONDS, Ending, JobLife
from .plan import Job, Options, Task, jobs_of, srun_command, task_line
from .srun_output import Lines, labelled, srun_event, status_line, status_of

#: sruns at once.
SRUNS = 16
#: How often Slurm is asked why the queued jobs wait.
REASONS_SECONDS = 2


@dataclass(eq=False)
class Running:
    life: JobLife
    process: "subprocess.Popen[bytes]"
    folder: "tempfile.TemporaryDirectory[str]"
    issued: str
    lines: Dict[int, Lines]


class Supervisor:
    def __init__(self, options: Options, nodes: NodeRecords, pool: ThreadPoolExecutor):
        self.options, self.nodes, self.pool = options, nodes, pool
        # Each task's last line on each stream: the helper's status, after all it wrote there.
        self.marker = f"mavo-edge-fleet-{secrets.token_hex(8)}-status"
        self.status = status_line(self.marker.encode())
        self.waiting: Deque[Tuple[Job, float]] = deque()  # and not before when
        self.running: List[Running] = []
        self.expected: Dict[str, "Future[Digests]"] = {}
        self.judging: List[Tuple[Running, int]] = []
        self.beside: List[Background] = []  # scancels
        self.reasons: Optional[Tuple[Background, Dict[str, Running]]] = None
        self.last_reasons = 0.0
        self.selector = selectors.DefaultSelector()
        self.interrupted = 0

    def line(self, index: int, task: Task) -> str:
        return task_line(index, task, self.options.helper, self.options.units, self.options.timeout, self.marker)

    def seeded(self, tasks: Sequence[Task]) -> List[Task]:
        """The tasks with fresh seeds, their expected digests computed while the cluster works."""
        fresh = [replace(task, seed=new_seed()) for task in tasks]
        for task in fresh:
            self.expected[task.seed] = self.pool.submit(expected_digests, task.seed, self.options.units, threads=1)
        return fresh

    def plan(self, tasks: Sequence[Task]) -> None:
        self.waiting.extend((job, 0.0) for job in jobs_of(self.seeded(tasks), self.line))

    def busy(self) -> bool:
        return bool(self.waiting or self.running or self.judging or self.beside)

    def turn(self) -> None:
        clock = time.monotonic()
        if self.interrupted:
            while self.waiting:
                self.lost(self.waiting.popleft()[0].tasks, "interrupted before its check started", None)
            for running in self.running:
                self.tell(running, "interrupted", clock)
        for _ in range(len(self.waiting)):
            if len(self.running) >= SRUNS:
                break
            job, not_before = self.waiting.popleft()
            if not_before <= clock:
                self.start(job, clock)
            else:
                self.waiting.append((job, not_before))
        for key, _ in self.selector.select(0.2 if self.running else 0.02):
            self.read(key.data, key.fileobj)
        clock = time.monotonic()
        self.ask_reasons(clock)
        for running in list(self.running):
            self.watch(running, clock)
        self.beside = [command for command in self.beside if not command.done()]
        self.judge_answered()

    def start(self, job: Job, clock: float) -> None:
        folder = tempfile.TemporaryDirectory(prefix="mavo-edge-fleet-")
        hosts, program = Path(folder.name, "hosts"), Path(folder.name, "program")
        hosts.write_text("".join(f"{task.node.name}\n" for task in job.tasks))
        program.write_text("".join(self.line(index, task) for index, task in enumerate(job.tasks)))
        issued = now()
        try:
            # A session of its own: a terminal's signals reach this command, which tells srun.
            process = subprocess.Popen(srun_command(job, self.options, str(program)), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                       env={**client_environment(), "SLURM_HOSTFILE": str(hosts)})
        except OSError as error:
            folder.cleanup()
            self.lost(job.tasks, f"srun: {error}", issued)
            return
        running = Running(JobLife(job, clock), process, folder, issued, {})
        for pipe in (process.stdout, process.stderr):
            assert pipe
            os.set_blocking(pipe.fileno(), False)
            running.lines[pipe.fileno()] = Lines()
            self.selector.register(pipe, selectors.EVENT_READ, running)
        self.running.append(running)

    def read(self, running: Running, pipe) -> None:  # type: ignore[no-untyped-def]
        errors = pipe is running.process.stderr
        try:
            data = os.read(pipe.fileno(), 1 << 16)
        except BlockingIOError:
            return
        lines = running.lines[pipe.fileno()]
        if not data:
            self.selector.unregister(pipe)
            found = lines.end()
            del running.lines[pipe.fileno()]
        else:
            found = lines.add(data)
        clock = time.monotonic()
        for line in found:
            task = labelled(line, len(running.life.job.tasks))
            if task is None:
                event = srun_event(line.decode("utf-8", "replace")) if errors else None
                if event is not None:
                    running.life.on_srun(event, clock)
            elif running.life.on_task(task[0], errors, task[1], status_of(task[1], self.status), clock):
                self.judging.append((running, task[0]))

    def ask_reasons(self, clock: float) -> None:
        """Asks Slurm, beside the loop, why the queued jobs wait; tells the sruns whose jobs wait
        for a reason that will not pass to end."""
        if self.reasons is not None:
            command, queued = self.reasons
            if not command.done():
                return
            self.reasons = None
            for line in (command.result or "").split("\n"):
                job, _, reason = line.partition(" ")
                why = queued[job].life.pending(reason.strip()) if job in queued else None
                if why:
                    self.tell(queued[job], why, clock)
        if clock - self.last_reasons < REASONS_SECONDS:
            return
        self.last_reasons = clock
        queued = {running.life.slurm_job: running for running in self.running
                  if running.life.slurm_job and running.life.allocated is None and running.life.told_at is None}
        if queued:
            self.reasons = (Background(["squeue", "-h", "-j", ",".join(queued), "-t", "PD", "-o", "%i %r"]),
                            queued)

    def tell(self, running: Running, why: str, clock: float) -> None:
        """Tells srun to end: it ends its step, or revokes its job while that waits."""
        if running.process.poll() is None and running.life.tell(why, clock):
            running.process.terminate()

    def watch(self, running: Running, clock: float) -> None:
        why = running.life.due(clock, self.options.timeout)
        if why:
            self.tell(running, why, clock)
        elif running.life.overdue(clock) and running.process.poll() is None:
            running.process.kill()
        if not running.lines and running.process.poll() is not None:
            self.finish(running)

    def finish(self, running: Running) -> None:
        """srun ended: each task answered, or is tried again (later, or in a job of its node's own),
        or lost; a job srun was told to end is cancelled by id."""
        self.running.remove(running)
        assert running.process.stdout and running.process.stderr
        running.process.stdout.close()
        running.process.stderr.close()
        life = running.life
        if life.told_at is not None and life.slurm_job:
            self.beside.append(Background(["scancel", life.slurm_job]))
        running.folder.cleanup()
        for index, answer in enumerate(life.answers):  # what else came of its streams is all there is
            if answer.status is not None and not all(answer.ended):
                answer.ended[:] = [True, True]
                self.judging.append((running, index))
        self.follow(life.ending(running.process.returncode, bool(self.interrupted)), running.issued, life.job.tries)

    def follow(self, ending: Ending, issued: str, tries: int) -> None:
        clock = time.monotonic()
        if ending.later:
            self.waiting.append((ending.later, clock + RETRY_SECONDS * (ending.later.tries - 1)))
        self.waiting.extendleft((job, 0.0) for job in reversed(ending.split))
        if ending.again:
            for job in jobs_of(self.seeded(ending.again), self.line, tries + 1):
                self.waiting.append((job, clock + RETRY_SECONDS))
        for task, why in ending.lost:
            self.lost([task], why, issued)

    def lost(self, tasks: Sequence[Task], why: str, issued: Optional[str]) -> None:
        for task in tasks:
            self.nodes.add(task, unreached("slurm", task.node.name, task.slot, task.seed, self.options.units, issued,
                                           why))

    def judge_answered(self) -> None:
        waiting = []
        for running, index in self.judging:
            answer, task = running.life.answers[index], running.life.job.tasks[index]
            expected = self.expected[task.seed]
            assert answer.status is not None
            if answer.status == 0 and not expected.done():
                waiting.append((running, index))
                continue
            launched = running.life.allocated
            record = judge("slurm", task.node.name, task.slot, task.seed, self.options.units, running.issued,
                           self.options.timeout, answer.status, answer.stdout.bytes(), answer.stderr.bytes(),
                           expected.result() if answer.status == 0 and not expected.exception() else None,
                           answered=answer.answered, seconds=answer.arrived - launched if launched else None)
            # Killed as its srun was told to end: why it was told, as for the tasks that said nothing.
            if record.verdict == "unreached" and running.life.why_told and answer.status not in NOT_RUN:
                record = replace(record, detail=running.life.why_told)
            self.nodes.add(task, record, answer.device)
        self.judging = waiting

    def stop(self) -> None:
        """At the end: the question to squeue dropped; after a failure of this program's own,
        every srun killed and its job cancelled."""
        if self.reasons is not None:
            self.reasons[0].stop()
        for running in self.running:
            running.process.kill()
            if running.life.slurm_job:
                self.beside.append(Background(["scancel", running.life.slurm_job]))
            running.folder.cleanup()
