"""What the checks of a cluster's GPUs are made of, as frozen values: a task per GPU slot with its
seed, jobs of whole nodes whose program files fit what Slurm accepts, and each task's line."""

from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from ..helper_command import helper_command
from .inventory import Node

#: Beyond the helper's limit, for Slurm to launch and end a step; then srun is told to end.
LAUNCH_SECONDS = 60
#: Slurm before 25.11 refuses a --multi-prog file larger than this.
PROGRAM_BYTES = 60000


@dataclass(frozen=True)
class Task:
    """One GPU slot's check, with the seed issued for it."""

    node: Node
    slot: int
    seed: str


@dataclass(frozen=True)
class Job:
    """One srun: whole nodes of one partition with as many GPUs each, a task per GPU; tries counts
    this job's runs so far, its own included."""

    partition: str
    gpus_per_node: int
    tasks: Tuple[Task, ...]
    tries: int = 1

    @property
    def nodes(self) -> List[str]:
        return list(dict.fromkeys(task.node.name for task in self.tasks))


def quoted(word: str) -> str:
    """word as one argument of a --multi-prog line, whose parser takes single quotes and
    backslashes as sh does, but not double quotes."""
    return "'" + word.replace("'", "'\\''") + "'"


def task_line(index: int, task: Task, helper: str, units: int, timeout: int, marker: str) -> str:
    """The task's line of the program file. The job holds every GPU of its nodes; the task takes its
    slot's, the slot-th of what Slurm made visible (all of the node's when Slurm made none), so a
    slot tried again checks the same GPU. After the helper, its status and the GPU it was given on
    both streams, behind the marker."""
    script = ('d=${CUDA_VISIBLE_DEVICES:-}; if [ -n "$d" ]; then d=$(printf %s "$d" | cut -d, -f$(($2 + 1))); '
              'else d=$2; fi; export CUDA_VISIBLE_DEVICES="$d"; ' + helper_command('"$0"', '"$1"', units, timeout) +
              f'; s=$?; echo "{marker} $s $d"; echo "{marker} $s $d" >&2')
    return f"{index} sh -c {quoted(script)} {quoted(helper)} {task.seed} {task.slot}\n"


def jobs_of(tasks: Sequence[Task], line: Callable[[int, Task], str], tries: int = 1) -> List[Job]:
    """The tasks in jobs of whole nodes of one partition and GPU count each, every program file
    within PROGRAM_BYTES (line gives a task's program line at an index)."""
    by_node: Dict[str, List[Task]] = {}
    for task in tasks:
        by_node.setdefault(task.node.name, []).append(task)
    jobs: List[List[Task]] = []
    keys: List[Tuple[str, int]] = []
    filling: Dict[Tuple[str, int], Tuple[int, int]] = {}  # (partition, GPUs a node): its last job, its bytes
    for mine in by_node.values():
        key = (mine[0].node.partition, mine[0].node.gpus.gpus)
        index, size = filling.get(key, (-1, 0))
        first = len(jobs[index]) if index >= 0 else 0
        grown = size + sum(len(line(first + offset, task)) for offset, task in enumerate(mine))
        if index < 0 or grown > PROGRAM_BYTES:
            jobs.append([])
            keys.append(key)
            index, grown = len(jobs) - 1, sum(len(line(offset, task)) for offset, task in enumerate(mine))
        jobs[index].extend(mine)
        filling[key] = (index, grown)
    return [Job(partition, gpus, tuple(tasks), tries) for (partition, gpus), tasks in zip(keys, jobs)]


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
    dry_run: bool = False


#: Each task's memory: a helper needs little, and a job that asks none gets a node's whole memory
#: where memory is scheduled (CR_*_Memory without DefMemPerCPU), which a node running jobs never has.
MEMORY_PER_TASK = "512M"


def srun_command(job: Job, options: Options, program: str) -> List[str]:
    """srun for the job: its tasks placed by the hostfile (SLURM_HOSTFILE), every GPU of its nodes
    held, its own messages on standard error, each task's lines behind its label."""
    chosen = (("account", options.account), ("qos", options.qos), ("reservation", options.reservation))
    return ["srun", "--verbose", "--job-name=mavo-edge-fleet", f"--partition={job.partition}",
            *(f"--{name}={value}" for name, value in chosen if value), "--distribution=arbitrary",
            f"--ntasks={len(job.tasks)}", f"--gpus-per-node={job.gpus_per_node}", "--cpus-per-task=1",
            f"--mem-per-cpu={MEMORY_PER_TASK}", "--label", "--no-kill", "--kill-on-bad-exit=0",
            f"--time={(options.timeout + LAUNCH_SECONDS + 59) // 60}", "--multi-prog", program]
