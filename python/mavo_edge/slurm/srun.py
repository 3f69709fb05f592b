"""One srun as a process: started with its hostfile and program file in a folder of its own, its
two pipes read without blocking into its job's life, told to end, killed, and closed."""

import os
import re
import subprocess
import tempfile
from pathlib import Path
from typing import IO, Callable, Dict, List, Optional

from ..records import now
from .commands import client_environment
from .job import JobLife
from .plan import Job, Options, Task, srun_command
from .srun_output import Lines, labelled, srun_event, status_of


class Srun:
    """A job's srun and its job's life."""

    def __init__(self, life: JobLife, process: "subprocess.Popen[bytes]",
                 folder: "tempfile.TemporaryDirectory[str]", issued: str):
        self.life, self.process, self.folder, self.issued = life, process, folder, issued
        self.lines: Dict[int, Lines] = {}
        for pipe in self.pipes:
            os.set_blocking(pipe.fileno(), False)
            self.lines[pipe.fileno()] = Lines()

    @classmethod
    def start(cls, job: Job, options: Options, line: Callable[[int, Task], str], clock: float) -> "Srun":
        """srun for the job (OSError when it cannot be run). A session of its own: a terminal's
        signals reach this command, which tells srun."""
        folder = tempfile.TemporaryDirectory(prefix="mavo-edge-fleet-")
        hosts, program = Path(folder.name, "hosts"), Path(folder.name, "program")
        hosts.write_text("".join(f"{task.node.name}\n" for task in job.tasks))
        program.write_text("".join(line(index, task) for index, task in enumerate(job.tasks)))
        issued = now()
        try:
            process = subprocess.Popen(srun_command(job, options, str(program)), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                       env={**client_environment(), "SLURM_HOSTFILE": str(hosts)})
        except OSError:
            folder.cleanup()
            raise
        return cls(JobLife(job, clock), process, folder, issued)

    @property
    def pipes(self) -> List[IO[bytes]]:
        assert self.process.stdout and self.process.stderr
        return [self.process.stdout, self.process.stderr]

    def read(self, pipe: IO[bytes], status: "re.Pattern[bytes]", clock: float) -> Optional[List[int]]:
        """Reads what the pipe has; the tasks that have now answered, or None at the pipe's end."""
        errors = pipe is self.process.stderr
        try:
            data = os.read(pipe.fileno(), 1 << 16)
        except BlockingIOError:
            return []
        lines = self.lines[pipe.fileno()]
        found = lines.add(data) if data else lines.end()
        if not data:
            del self.lines[pipe.fileno()]
        answered = []
        for line in found:
            task = labelled(line, len(self.life.job.tasks))
            if task is None:
                event = srun_event(line.decode("utf-8", "replace")) if errors else None
                if event is not None:
                    self.life.on_srun(event, clock)
            elif self.life.on_task(task[0], errors, task[1], status_of(task[1], status), clock):
                answered.append(task[0])
        return answered if data else None

    def tell(self, why: str, clock: float) -> None:
        """Tells srun to end: it ends its step, or revokes its job while that waits."""
        if self.process.poll() is None and self.life.tell(why, clock):
            self.process.terminate()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()

    def ended(self) -> bool:
        """srun has ended and both its pipes have been read to their end."""
        return not self.lines and self.process.poll() is not None

    def close(self) -> None:
        for pipe in self.pipes:
            pipe.close()
        self.folder.cleanup()
