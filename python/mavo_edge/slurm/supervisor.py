"""The jobs of a run side by side: sruns started and read in one loop that never waits for a Slurm
command (squeue, scancel and the drains run beside it), each job's end followed as its life
decides, each answer judged as it arrives, each node's records handed on once all its GPUs have
one."""

import secrets
import selectors
import time
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import replace
from typing import Deque, Dict, List, Optional, Sequence, Tuple

from .. import Digests, expected_digests, new_seed
from ..verdicts import NOT_RUN, judge, unreached
from .collect import NodeRecords
from .commands import Background
from .job import RETRY_SECONDS, Ending
from .plan import Job, Options, Task, jobs_of, task_line
from .srun import Srun
from .srun_output import status_line

#: sruns at once.
SRUNS = 16
#: How often Slurm is asked why the queued jobs wait.
REASONS_SECONDS = 2


class Supervisor:
    def __init__(self, options: Options, nodes: NodeRecords, pool: ThreadPoolExecutor):
        self.options, self.nodes, self.pool = options, nodes, pool
        # Each task's last line on each stream: the helper's status, after all it wrote there.
        self.marker = f"mavo-edge-fleet-{secrets.token_hex(8)}-status"
        self.status = status_line(self.marker.encode())
        self.waiting: Deque[Tuple[Job, float]] = deque()  # and not before when
        self.running: List[Srun] = []
        self.expected: Dict[str, "Future[Digests]"] = {}
        self.judging: List[Tuple[Srun, int]] = []
        self.beside: List[Background] = []  # scancels
        self.reasons: Optional[Tuple[Background, Dict[str, Srun]]] = None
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
            for srun in self.running:
                srun.tell("interrupted", clock)
        for _ in range(len(self.waiting)):
            if len(self.running) >= SRUNS:
                break
            job, not_before = self.waiting.popleft()
            if not_before <= clock:
                self.start(job, clock)
            else:
                self.waiting.append((job, not_before))
        for key, _ in self.selector.select(0.2 if self.running else 0.02):
            reading: Srun = key.data
            answered = reading.read(key.fileobj, self.status, time.monotonic())  # type: ignore[arg-type]
            if answered is None:
                self.selector.unregister(key.fileobj)
            self.judging.extend((reading, index) for index in answered or ())
        clock = time.monotonic()
        self.ask_reasons(clock)
        for srun in list(self.running):
            self.watch(srun, clock)
        self.beside = [command for command in self.beside if not command.done()]
        self.judge_answered()

    def start(self, job: Job, clock: float) -> None:
        try:
            srun = Srun.start(job, self.options, self.line, clock)
        except OSError as error:
            self.lost(job.tasks, f"srun: {error}", None)
            return
        for pipe in srun.pipes:
            self.selector.register(pipe, selectors.EVENT_READ, srun)
        self.running.append(srun)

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
                    queued[job].tell(why, clock)
        if clock - self.last_reasons < REASONS_SECONDS:
            return
        self.last_reasons = clock
        queued = {srun.life.slurm_job: srun for srun in self.running
                  if srun.life.slurm_job and srun.life.allocated is None and srun.life.told_at is None}
        if queued:
            self.reasons = (Background(["squeue", "-h", "-j", ",".join(queued), "-t", "PD", "-o", "%i %r"]), queued)

    def watch(self, srun: Srun, clock: float) -> None:
        why = srun.life.due(clock, self.options.timeout)
        if why:
            srun.tell(why, clock)
        elif srun.life.overdue(clock):
            srun.kill()
        if srun.ended():
            self.finish(srun)

    def finish(self, srun: Srun) -> None:
        """srun ended: each task answered, or is tried again (later, or in a job of its node's own),
        or lost; a job srun was told to end is cancelled by id."""
        self.running.remove(srun)
        srun.close()
        life = srun.life
        if life.told_at is not None and life.slurm_job:
            self.beside.append(Background(["scancel", life.slurm_job]))
        for index, answer in enumerate(life.answers):  # what else came of its streams is all there is
            if answer.status is not None and not all(answer.ended):
                answer.ended[:] = [True, True]
                self.judging.append((srun, index))
        self.follow(life.ending(srun.process.returncode, bool(self.interrupted)), srun.issued, life.job.tries)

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
        for srun, index in self.judging:
            answer, task = srun.life.answers[index], srun.life.job.tasks[index]
            expected = self.expected[task.seed]
            assert answer.status is not None
            if answer.status == 0 and not expected.done():
                waiting.append((srun, index))
                continue
            launched = srun.life.allocated
            record = judge("slurm", task.node.name, task.slot, task.seed, self.options.units, srun.issued,
                           self.options.timeout, answer.status, answer.stdout.bytes(), answer.stderr.bytes(),
                           expected.result() if answer.status == 0 and not expected.exception() else None,
                           answered=answer.answered, seconds=answer.arrived - launched if launched else None)
            # Killed as its srun was told to end: why it was told, as for the tasks that said nothing.
            if record.verdict == "unreached" and srun.life.why_told and answer.status not in NOT_RUN:
                record = replace(record, detail=srun.life.why_told)
            self.nodes.add(task, record, answer.device)
        self.judging = waiting

    def stop(self) -> None:
        """At the end: the question to squeue dropped; after a failure of this program's own,
        every srun killed and its job cancelled."""
        if self.reasons is not None:
            self.reasons[0].stop()
        for srun in self.running:
            srun.kill()
            if srun.life.slurm_job:
                self.beside.append(Background(["scancel", srun.life.slurm_job]))
            srun.folder.cleanup()
