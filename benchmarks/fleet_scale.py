#!/usr/bin/env python3
"""mavo-edge-fleet slurm on the largest cluster this machine holds: a real Slurm of NODES slurmd x
GPUS gpu GRES (tests/fleet/slurm/cluster.py), the stand-in helper on every GPU, one run for each
unit count. The stand-ins compute on this machine's cores, one a core at a time, under a limit
long enough for all of them. For each run: the records passed, the wall time, the span of the
helpers (first start to last end, as a wrapper around each records it), the coordinator's own CPU
seconds (the command and every srun it ran) and the most memory they held at once, and the
verification: its CPU seconds (expected_digests timed here on a sample of seeds) against what of
it was left after the last answer came (the overlap hid the rest).

    fleet_scale.py STANDIN_HELPER [NODES [GPUS]]      (as root; default 1000 8; needs mavo_edge importable)
"""
import os
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

import mavo_edge

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "fleet" / "slurm"))
from cluster import Cluster  # noqa: E402

UNITS = (1000000, 100000000)


def tree_memory(root: int) -> int:
    """The resident memory, in kB, of root and everything it started."""
    children, memory = {}, {}
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines() if ":\t" in line)
        except OSError:
            continue
        pid = int(status.parent.name)
        children.setdefault(int(fields["PPid"]), []).append(pid)
        memory[pid] = int(fields.get("VmRSS", "0 kB").split()[0])
    total, pending = 0, [root]
    while pending:
        pid = pending.pop()
        total += memory.get(pid, 0)
        pending.extend(children.get(pid, []))
    return total


def verification_seconds(units: int, samples: int = 8) -> float:
    """One report's verification, as the command computes it (expected_digests on one thread)."""
    started = time.process_time()
    for _ in range(samples):
        mavo_edge.expected_digests(mavo_edge.new_seed(), units, threads=1)
    return (time.process_time() - started) / samples


def measure(cluster: Cluster, helper: Path, times: Path, units: int, records: Path):
    started = time.time()
    command = subprocess.Popen([sys.executable, "-m", "mavo_edge.fleet", "slurm", "--units", str(units), "--timeout", "3600",
                                "--helper", str(helper), "--records", str(records)],
                               env=cluster.env, stderr=open(records.with_suffix(".stderr"), "w"))
    memory = 0
    while command.poll() is None:
        memory = max(memory, tree_memory(command.pid))
        time.sleep(0.05)
    ended = time.time()
    stderr = records.with_suffix(".stderr").read_text()
    lines = records.read_text().splitlines()
    passed = sum('"verdict": "passed"' in line for line in lines)
    last_answer = max(datetime.fromisoformat(line.split('"answered": "')[1][:23]).timestamp() for line in lines)
    spans = [tuple(map(float, path.read_text().split())) for path in times.iterdir()]
    return passed, len(lines), ended - started, min(s for s, _ in spans), max(e for _, e in spans), \
        ended - last_answer, memory, stderr


def main(standin: str, nodes: str = "1000", gpus: str = "8") -> int:
    node_count, gpu_count = int(nodes), int(gpus)
    with tempfile.TemporaryDirectory(prefix="fleet-scale-") as scratch:
        folder = Path(scratch)
        times = folder / "times"
        helper = folder / "helper"
        # Each helper's own start and end, in a file of its own; each GPU's bus id its own. The
        # stand-ins compute on this machine's cores, one a core at a time (flock), as each GPU would.
        helper.write_text(f"#!/bin/sh\nstart=$(date +%s.%N)\ngpu=${{CUDA_VISIBLE_DEVICES%%,*}}\n"
                          "export CUDA_STANDIN_SCENARIO=\"bus_id=$(printf '00000000:%02x:00.0' \"$gpu\" | "
                          "od -An -tx1 | tr -d ' \\n')\"\n"
                          f"flock {folder}/core$(( $(od -An -N1 -tu1 /dev/urandom) % {os.cpu_count()} )) "
                          f"{standin} \"$@\"\nstatus=$?\n"
                          f"echo $start $(date +%s.%N) > {times}/$SLURMD_NODENAME-$SLURM_LOCALID\nexit $status\n")
        helper.chmod(0o755)
        (folder / "cluster").mkdir()
        up = time.monotonic()
        with Cluster(folder / "cluster", {f"node{index:04}": gpu_count for index in range(node_count)}) as cluster:
            print(f"{node_count} slurmd x {gpu_count} GPUs up in {time.monotonic() - up:.0f} s")
            print("units       passed   wall s  helpers s  coordinator CPU s  memory MB  "
                  "verification CPU s  after the last answer s")
            for units in UNITS:
                times.mkdir()
                records = folder / f"records-{units}"
                before = os.times()
                passed, written, wall, first, last, tail, memory, stderr = measure(
                    cluster, helper, times, units, records)
                after = os.times()
                cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
                verification = verification_seconds(units) * written
                print(f"{units:<10}  {passed:>4}/{written:<4}  {wall:>6.1f}  {last - first:>9.1f}  {cpu:>17.1f}  "
                      f"{memory / 1024:>9.1f}  {verification:>18.1f}  {tail:>23.1f}", flush=True)
                if passed != node_count * gpu_count:
                    print(stderr)
                    return 1
                for path in times.iterdir():
                    path.unlink()
                times.rmdir()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
