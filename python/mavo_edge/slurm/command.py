"""mavo-edge-fleet slurm: the nodes listed, the runnable ones' GPUs checked by the supervisor's
jobs, each node's records written and, with --drain, the node drained on its own evidence as soon
as they are in; signals, the live count, the summary and the exit status."""

import os
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Sequence

from ..records import Record, append
from ..summary import summary
from ..verdicts import NOT_RUN, unchecked
from .collect import NodeRecords
from .commands import SlurmError
from .drain import Drains
from .inventory import Node, cluster_nodes, why_skipped
from .plan import Options, Task
from .supervisor import Supervisor

#: The signals that end a run early: from a terminal, from whoever stops it, from a lost session.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Progress:
    """On a terminal, the count so far on one line of standard error."""

    def __init__(self, total: int):
        self.total, self.passed, self.not_passed, self.last = total, 0, 0, 0.0

    def add(self, records: Sequence[Record]) -> None:
        passed = sum(record.verdict == "passed" for record in records)
        self.passed, self.not_passed = self.passed + passed, self.not_passed + len(records) - passed

    def show(self, final: bool = False) -> None:
        clock = time.monotonic()
        if not sys.stderr.isatty() or not final and clock - self.last < 0.5:
            return
        self.last = clock
        sys.stderr.write(f"\rmavo-edge-fleet: {self.passed + self.not_passed} of {self.total} GPUs answered: "
                         f"{self.passed} passed, {self.not_passed} not passed{chr(10) if final else ''}")
        sys.stderr.flush()


class Output:
    """The records, on standard output or appended to a file, as each node's come in. Standard
    output lost (a session gone) does not stop the run: its jobs still end cleanly."""

    def __init__(self, path: Optional[str]):
        self.path = path
        self.written: List[Record] = []
        self.lost = False

    def write(self, records: Sequence[Record]) -> None:
        self.written.extend(records)
        if self.path:
            append(self.path, records)
            return
        try:
            if not self.lost:
                sys.stdout.write("".join(record.line() + "\n" for record in records))
                sys.stdout.flush()
        except OSError:
            self.lost = True


def dry_run(nodes: Sequence[Node], options: Options) -> int:
    """What a run would do, on standard output: each node checked (partition, GPUs) or skipped, why."""
    checked = runnable = 0
    for node in nodes:
        why = why_skipped(node, options.reservation)
        if why:
            print(f"skip {node.name}: {why}")
        else:
            checked, runnable = checked + node.gpus.gpus, runnable + 1
            slices = f" ({node.gpus.slices} MIG slices)" if node.gpus.slices else ""
            print(f"check {node.name} in partition {node.partition}: {node.gpus.gpus} GPUs{slices}")
    print(f"{checked} GPUs on {runnable} nodes would be checked; nothing was run or drained", file=sys.stderr)
    return 0 if checked else 3


def not_run_line(records: Sequence[Record], helper: str) -> Optional[str]:
    """One line when no node could run the helper at all: the path, not the nodes, is at fault."""
    gpus = [record for record in records if record.task is not None]
    if not gpus or any(record.exit_status not in NOT_RUN for record in gpus):
        return None
    return (f"mavo-edge-fleet: no node could run the helper {helper!r} ({gpus[0].detail}): give --helper its "
            f"path on the nodes")


def run(options: Options) -> int:
    """The command: records on standard output (or appended to options.records) as they come, the
    summary on standard error; the exit status as mavo_edge.fleet documents it."""
    output, drains = Output(options.records), Drains()
    interrupted: List[int] = []
    previous = {number: signal.signal(number, lambda number, _: interrupted.append(number))
                for number in ENDING_SIGNALS}
    try:
        nodes = cluster_nodes(options.partition, options.hostlist)
        if options.dry_run:
            return dry_run(nodes, options)
        skipped = {node.name: why for node in nodes if (why := why_skipped(node, options.reservation))}
        output.write([unchecked("slurm", name, "skipped", why) for name, why in skipped.items()])
        tasks = [Task(node, slot, "") for node in nodes if node.name not in skipped for slot in range(node.gpus.gpus)]
        progress = Progress(len(tasks))

        def settled(records: List[Record]) -> None:
            output.write(records)
            progress.add(records)
            if options.drain:
                drains.judge(records)

        with ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            supervisor = Supervisor(options, NodeRecords(tasks, settled), pool)
            if tasks and not interrupted:
                supervisor.plan(tasks)
            try:
                while supervisor.busy() or drains.poll():
                    supervisor.interrupted = interrupted[0] if interrupted else 0
                    supervisor.turn()
                    progress.show()
            finally:
                supervisor.stop()
                pool.shutdown(cancel_futures=True)
        progress.show(final=True)
    except SlurmError as error:
        print(f"mavo-edge-fleet: {error}", file=sys.stderr)
        return 1
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    return ended(output.written, drains, options, interrupted[0] if interrupted else 0)


def ended(written: List[Record], drains: Drains, options: Options, interrupted: int) -> int:
    """The summary and what became of the drains, on standard error; the exit status."""
    try:
        sys.stderr.write(summary(written))
        for node, reason in drains.drained:
            print(f"drained {node}: {reason}", file=sys.stderr)
        for node, why in drains.refused:
            print(f"mavo-edge-fleet: could not drain {node}: {why}", file=sys.stderr)
        line = not_run_line(written, options.helper)
        if line:
            print(line, file=sys.stderr)
        if interrupted:
            print(f"mavo-edge-fleet: interrupted by {signal.Signals(interrupted).name}: the GPUs that had not "
                  f"answered are unreached", file=sys.stderr)
        elif not any(record.task is not None for record in written):
            print("mavo-edge-fleet: no GPU checked: " + ("every node was skipped" if written else
                                                         "no node has gpu GRES"), file=sys.stderr)
    except OSError:
        pass  # standard error gone with the session
    if interrupted:
        return 128 + interrupted
    if not any(record.task is not None for record in written):
        return 3
    return 0 if not drains.refused and all(record.verdict in ("passed", "skipped") for record in written) else 1
