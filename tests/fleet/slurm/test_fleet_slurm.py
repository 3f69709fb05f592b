"""mavo-edge-fleet slurm against a real Slurm started here (cluster.py), shaped as production
clusters are: the GPU nodes in partitions that are not the default, a node taken by a job between
the listing and the launch, a slurmd that stops answering, a GPU binding broken on one node, MIG
slices, nodes with more GPUs than one program file holds, a reservation, an admin's drain reason, a
drain that Slurm refuses, memory scheduled, and the caller inside a job of its own. Each node is named after its row; the helper is a wrapper
that plants the row's fault into the stand-in helper by the node's name (or runs the GPU
simulator's build). Run by tests/fleet/run.sh, which provides the environment."""
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from cluster import Cluster
from mavo_edge.gres import Gpus
from mavo_edge.slurm.inventory import Node, why_skipped

STANDIN, VERIFY, SIMULATOR = (os.environ[name] for name in (
    "MAVO_STANDIN_HELPER", "MAVO_VERIFY", "MAVO_SIMULATOR_HELPER"))
# Where the simulator is, for its helper on the nodes: the command passes its Slurm commands no
# variable of its caller's but a few, so srun's tasks see none of these.
SIMULATOR_SETUP = " ".join(f"{name}='{os.environ.get(name, '')}'" for name in (
    "MAVO_SIMULATOR", "MAVO_SIMULATOR_BUILD", "MAVO_SIMULATOR_TOOLKIT"))
TIMEOUT = 5
ADMIN_REASON = "fan\r\u2028\x85replacement"
ESCAPES = "mavo-edge-gpu-helper: \x1b]0;owned\x07\x1b[31mred\u2028 0: forged"
# node, its GPUs, the verdict of each (one "skipped" for a node not run), the node's reason
# afterwards (None: not drained), what its records' detail starts with
ROWS = [
    ("good", 2, ["passed", "passed"], None, ""),
    ("flip", 2, ["passed", "mismatch"], "mavo-edge: mismatch: xor_value: expected ", "xor_value: expected "),
    ("cuda", 2, ["failed", "failed"], None, "mavo-edge-gpu-helper: cudaMalloc xor: "),  # scontrol refuses
    ("hang", 2, ["no-answer", "no-answer"], f"mavo-edge: no-answer: no answer within {TIMEOUT} s",
     f"no answer within {TIMEOUT} s"),
    ("esc", 2, ["failed", "failed"], "mavo-edge: failed: mavo-edge-gpu-helper: \\x1b]0;owned\\x07\\x1b[31mred\\u2028 0",
     ESCAPES),
    ("sim", 1, ["passed"], None, ""),
    ("maint", 2, ["skipped"], ADMIN_REASON, f"drained: {ADMIN_REASON}"),  # an admin's reason, kept
    ("busy", 2, ["skipped"], None, "busy: 2 of 2 GPUs held by other jobs"),
    ("busy1", 2, ["skipped"], None, "busy: 1 of 2 GPUs held by other jobs"),  # one untyped GPU held
    ("cpujob", 2, ["passed", "passed"], None, ""),  # mixed: another job on a CPU, its GPUs free
    # In a reservation (which Slurm 22.05 shows as idle): checked when given it (runs["resv"]).
    ("resv", 2, ["unreached", "unreached"], None, "not allocated: pending (ReqNodeNotAvail"),
    ("mig", 2, ["passed", "passed"], None, ""),  # MIG slices of one board: one bus id, not duplicates
    ("taken", 2, ["unreached", "unreached"], None, "not allocated: pending ("),
    ("good0", 2, ["unreached", "unreached"], None, "Task launch for StepId="),  # its slurmd stopped
    ("twin", 2, ["duplicate", "duplicate"], None, "bus id 00000000:07:00.0 answered for GPUs 0, 1 of this node"),
    ("killed", 2, ["unreached", "unreached"], None, "ended by SIGKILL after "),  # not by timeout: no evidence
]
BIG = {f"big{index:02}": 32 for index in range(16)}  # 512 GPUs: more than one program file holds
# What the helper does on each node before it runs the stand-in helper: the bus id of the first GPU
# that it sees, and the row's fault.
WRAPPER = f"""#!/bin/sh
gpu=${{CUDA_VISIBLE_DEVICES%%,*}}
case "$SLURMD_NODENAME" in twin | mig) gpu=7 ;; esac
CUDA_STANDIN_SCENARIO="bus_id=$(printf '00000000:%02x:00.0' "$gpu" | od -An -tx1 | tr -d ' \\n')"
case "$SLURMD_NODENAME" in
    flip) [ "$CUDA_VISIBLE_DEVICES" != 1 ] || CUDA_STANDIN_SCENARIO="$CUDA_STANDIN_SCENARIO flip=4" ;;
    cuda) CUDA_STANDIN_SCENARIO='fail=cudaMalloc#1:2' ;;
    hang | hc-hang) CUDA_STANDIN_SCENARIO='delay=cudaDeviceSynchronize#1:600000' ;;
    esc) printf '%5000s\\n%s\\n' warning '{ESCAPES}' >&2; exit 1 ;;
    sim) exec env {SIMULATOR_SETUP} {SIMULATOR} "$@" ;;
    killed) kill -KILL $$ ;;
esac
export CUDA_STANDIN_SCENARIO
exec {STANDIN} "$@"
"""
# Stand-ins first on the caller's PATH: sinfo lists the nodes, then another job takes "taken"
# before the launch; scontrol refuses to drain "cuda", as for an operator without the right.
RACES = {"sinfo": f"""#!/bin/sh
listing=$({shutil.which("sinfo")} "$@") || exit
case "$*" in *NodeList*)
    sbatch -Q -p gpu -w taken --gres=gpu:2 --output=/dev/null --wrap 'sleep 600'
    until squeue -h -t R -w taken | grep -q .; do sleep 0.2; done ;;
esac
printf '%s\\n' "$listing"
""", "scontrol": f"""#!/bin/sh
case "$*" in *NodeName=cuda*) echo 'slurm_update error: Access/permission denied' >&2; exit 1 ;; esac
exec {shutil.which("scontrol")} "$@"
"""}


def fleet(env, *arguments, **popen):
    command = [sys.executable, "-m", "mavo_edge.fleet", *arguments]
    if popen:
        return subprocess.Popen(command, env=env, **popen)
    return subprocess.run(command, env=env, capture_output=True, text=True)


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def records_of(text):
    return [json.loads(line) for line in text.splitlines()]


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slurm")
    (folder / "cluster").mkdir()
    (folder / "races").mkdir()
    for name, text in RACES.items():
        executable(folder / "races" / name, text)
    helper = str(executable(folder / "the helper's", WRAPPER))  # quoted in every program line
    nodes = {"login": 0, **{row[0]: row[1] for row in ROWS}, **BIG}
    partitions = {"cpu": ["login"], "gpu": [row[0] for row in ROWS], "big": list(BIG)}
    with Cluster(folder / "cluster", nodes, partitions, types={"mig": "1g.10gb"}) as cluster:
        cluster.run("scontrol", "update", "NodeName=maint", "State=DRAIN", f"Reason={ADMIN_REASON}")
        for node, holds in (("busy", "--gres=gpu:2"), ("busy1", "--gres=gpu:1"), ("cpujob", "--mem=1G")):
            cluster.run("sbatch", "-p", "gpu", "-w", node, holds, "-c", "1", "--output=/dev/null", "--wrap", "sleep 600")
            cluster.wait_for(lambda: cluster.node_states()[node] != "idle", f"the {node} node's job")
        cluster.run("scontrol", "create", "reservation", "ReservationName=mavo", "Nodes=resv", "StartTime=now",
                    "Duration=60", "Users=root")
        cluster.pause("good0")
        # Called from inside a job whose GPU binding is off: neither may reach srun.
        inside = {**cluster.env, "PATH": f"{folder / 'races'}:{os.environ['PATH']}", "SLURM_JOB_ID": "4242",
                  "SLURM_GPU_BIND": "none"}
        ran = fleet(inside, "slurm", "--partition", "gpu", "--drain", "--units", "1000", "--timeout", str(TIMEOUT),
                    "--helper", helper)
        reasons = {row[0]: cluster.reason(row[0]) for row in ROWS}
        states = cluster.node_states()
        cluster.pause("good0", False)
        runs = {"named": fleet(cluster.env, "slurm", "--nodes", "nosuch,good,good", "--units", "1000", "--helper", helper),
                "none": fleet(cluster.env, "slurm", "--nodes", "maint", "--helper", helper),
                "big": fleet(cluster.env, "slurm", "--partition", "big", "--units", "1000", "--helper", helper),
                "resv": fleet(cluster.env, "slurm", "--nodes", "resv", "--reservation", "mavo", "--units", "1000",
                              "--helper", helper),
                "typo": fleet(cluster.env, "slurm", "--nodes", "good", "--drain", "--helper", "/no/such/helper"),
                "dry": fleet(cluster.env, "slurm", "--partition", "gpu", "--dry-run")}
        typo_state = cluster.node_states()["good"]
        # Records left by a writer killed midway: a torn line, a blank one, an odd record.
        records = folder / "records.jsonl"
        records.write_text('{"schema": 2, "engine": "slurm", "machine": "m", "task": 0, "seed": null, "units": null, '
                           '"issued": null, "answered": null, "exit_status": 0, "stderr": "", "verdict": "passed", '
                           '"detail": "", "report": {"xor_value": "00"}}\n\n{"schema": 2, "engine": "sl')
        cluster.run("scontrol", "update", "NodeName=hang,flip", "State=RESUME")
        cluster.wait_for(lambda: cluster.node_states()["hang"] == cluster.node_states()["flip"] == "idle", "resumed")
        interrupted = fleet(cluster.env, "slurm", "--nodes", "good,flip,hang", "--units", "1000", "--timeout", "60",
                            "--drain", "--helper", helper, "--records", str(records), stderr=subprocess.PIPE, text=True)
        cluster.wait_for(lambda: records.read_text().count('"machine": "good"') ==
                         records.read_text().count('"machine": "flip"') == 2, "good's and flip's records", 60)
        cluster.wait_for(lambda: "drain" in cluster.node_states()["flip"], "flip drained while the run goes on", 30)
        interrupted.send_signal(signal.SIGHUP)  # the login session lost
        _, said = interrupted.communicate(timeout=60)
        seeds = [json.loads(line)["seed"] for line in records.read_text().splitlines()[3:]]
        left = {"jobs": cluster.run("squeue", "-h", "-n", "mavo-edge-fleet").stdout,
                "helpers": [seed for seed in seeds if subprocess.run(["pgrep", "-f", seed], capture_output=True).stdout]}
        runs["interrupted"] = subprocess.CompletedProcess([], interrupted.returncode, records.read_text(), said)
        runs["summary"] = fleet(cluster.env, "summary", str(records))
    runs["typo_state"] = typo_state
    yield ran, reasons, states, runs, left


@pytest.mark.parametrize("node, gpus, verdicts, reason, detail", ROWS, ids=[row[0] for row in ROWS])
def test_every_gpu_of_every_node(checked, node, gpus, verdicts, reason, detail):
    ran, reasons, states, _, _ = checked
    mine = [record for record in records_of(ran.stdout) if record["machine"] == node]
    assert [record["verdict"] for record in mine] == verdicts, ran.stderr
    assert all(record["detail"].startswith(detail) if record["verdict"] != "passed" else record["detail"] == ""
               for record in mine)
    assert [record["task"] for record in mine] == ([None] if verdicts == ["skipped"] else list(range(gpus)))
    assert (reasons[node] if reason is not None else "none").startswith(reason or "none")
    assert ("drain" in states[node]) == (reason is not None)
    if node == "sim":
        assert all(record["report"]["gpu_name"].startswith("GPGPU-Sim") for record in mine)


def test_the_command_as_a_whole(checked):
    ran, _, _, runs, _ = checked
    keys = ["schema", "engine", "machine", "task", "seed", "units", "issued", "answered", "exit_status",
            "stderr", "verdict", "detail", "report"]
    assert all(list(record) == keys for record in records_of(ran.stdout))
    assert ran.returncode == 1 and "\x1b" not in ran.stderr, ran.stderr
    assert "could not drain cuda: scontrol: slurm_update error: Access/permission denied" in ran.stderr
    verdicts = [verdict for row in ROWS for verdict in row[2] if verdict != "skipped"]
    assert "drained flip: mavo-edge: mismatch: " in ran.stderr
    assert f"not passed: {len(verdicts) - verdicts.count('passed')} of {len(verdicts)}" in ran.stderr
    # Nodes by hostlist, one unknown and one named twice, each in its own partition.
    named = runs["named"]
    assert [(record["machine"], record["verdict"], record["detail"]) for record in records_of(named.stdout)] == \
        [("nosuch", "skipped", "unknown to Slurm"), ("good", "passed", ""), ("good", "passed", "")], named.stderr
    assert named.returncode == 0
    assert (runs["none"].returncode, runs["none"].stderr.splitlines()[-1]) == \
        (3, "mavo-edge-fleet: no GPU checked: every node was skipped")
    resv = runs["resv"]
    assert [record["verdict"] for record in records_of(resv.stdout)] == ["passed", "passed"], resv.stderr
    typo = runs["typo"]
    assert [(record["verdict"], record["exit_status"]) for record in records_of(typo.stdout)] == [("unreached", 127)] * 2
    assert records_of(typo.stdout)[0]["detail"].startswith("the helper could not be run (status 127: not found)")
    assert typo.returncode == 1 and "drained" not in typo.stderr and runs["typo_state"] == "idle", typo.stderr
    assert "mavo-edge-fleet: no node could run the helper '/no/such/helper'" in typo.stderr
    dry = runs["dry"]
    assert dry.returncode == 0 and "check good in partition gpu: 2 GPUs\n" in dry.stdout, dry.stderr
    assert "check mig in partition gpu: 2 GPUs (2 MIG slices)\n" in dry.stdout and "skip maint: drained: " in dry.stdout
    big = records_of(runs["big"].stdout)
    assert [record["verdict"] for record in big] == ["passed"] * 512 and runs["big"].returncode == 0, runs["big"].stderr
    # Every GPU of every run had a seed of its own.
    seeds = [record["seed"] for run in (ran, named, runs["big"]) for record in records_of(run.stdout) if record["seed"]]
    assert len(seeds) == len(set(seeds)) == len(verdicts) + 2 + 512


def test_interrupted_and_read_after_a_crash(checked):
    _, _, _, runs, left = checked
    interrupted = runs["interrupted"]
    assert interrupted.returncode == 128 + signal.SIGHUP and "not passed: 3 of 6" in interrupted.stderr, interrupted.stderr
    assert "drained flip: mavo-edge: mismatch: " in interrupted.stderr
    assert left == {"jobs": "", "helpers": []}
    summary = runs["summary"]
    lines = interrupted.stdout.splitlines()[3:]
    assert sorted((record["machine"], record["task"], record["verdict"], record["detail"][:20])
                  for record in map(json.loads, lines)) == \
        [("flip", 0, "passed", ""), ("flip", 1, "mismatch", "xor_value: expected "), ("good", 0, "passed", ""),
         ("good", 1, "passed", ""), ("hang", 0, "unreached", "interrupted"), ("hang", 1, "unreached", "interrupted")]
    assert summary.returncode == 1 and "not passed: 3 of 6" in summary.stdout
    problems = [line.split(": ", 2)[1:] for line in summary.stderr.splitlines()]
    assert [(where.rsplit(":", 1)[1], why.split(":")[0]) for where, why in problems] == [
        ("1", "answered is null"),
        ("2", "blank line"), ("3", "not JSON")], summary.stderr


@pytest.mark.parametrize("state, gpus, used, skipped, reservation", [(*row, None)[:5] for row in [
    ("idle", 2, 0, None), ("mixed", 2, 0, None), ("idle~", 2, 0, "idle~"), ("idle#", 2, 0, "idle#"),
    ("mixed@", 2, 0, "mixed@"), ("idle$", 2, 0, "idle$"), ("idle%", 2, 0, "idle%"), ("idle!", 2, 0, "idle!"),
    ("idle^", 2, 0, "idle^"), ("idle-", 2, 0, "idle-"), ("idle*", 2, 0, "idle*"), ("down", 2, 0, "down"),
    ("idle", 0, 0, "no gpu GRES"), ("mixed", 2, 1, "busy: 1 of 2 GPUs held by other jobs"),
    ("reserved", 2, 0, "reserved"), ("maint", 2, 0, "maint"), ("reserved", 2, 0, None, "mavo"),
    ("maint", 2, 0, None, "mavo"), ("idle$", 2, 0, None, "mavo"), ("idle~", 2, 0, "idle~", "mavo"),
    ("drained", 2, 0, "drained", "mavo"),
]])
def test_which_states_run(state, gpus, used, skipped, reservation):
    """sinfo's node states and the marks behind them (its manual's NODE STATE CODES); a reservation's
    given to the jobs."""
    assert why_skipped(Node("n", "gpu", Gpus(gpus), Gpus(used), state, "none"), reservation) == skipped


def test_no_controller(tmp_path):
    conf = tmp_path / "slurm.conf"
    conf.write_text("ClusterName=none\nSlurmctldHost=localhost(127.0.0.1)\nSlurmctldPort=9\n"
                    "AuthType=auth/none\nNodeName=n1 CPUs=1\nPartitionName=p Nodes=n1 Default=YES\n")
    ran = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", "slurm"], capture_output=True, text=True,
                         env={**os.environ, "SLURM_CONF": str(conf)}, timeout=120)
    assert ran.returncode == 1 and ran.stdout == ""
    assert ran.stderr.startswith("mavo-edge-fleet: sinfo: ") and "Unable to contact slurm controller" in ran.stderr
