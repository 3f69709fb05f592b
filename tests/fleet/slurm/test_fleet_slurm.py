"""mavo-edge-fleet slurm and mavo-edge-healthcheck against a real Slurm started here (cluster.py),
shaped as production clusters are: the GPU nodes in partitions that are not the default, a node
taken by a job between the listing and the launch, a slurmd that stops answering, a GPU binding
broken on one node, nodes with more GPUs than one program file holds, a drain that Slurm refuses,
and the caller inside a job of its own. Each node is named after its row; the helper is a wrapper
that plants the row's fault into the stand-in helper by the node's name (or runs the GPU
simulator's build). Run by tests/fleet/run.sh, which provides the environment."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from cluster import Cluster
from mavo_edge.slurm import Node, why_skipped

STANDIN, VERIFY, SIMULATOR = (os.environ[name] for name in (
    "MAVO_STANDIN_HELPER", "MAVO_VERIFY", "MAVO_SIMULATOR_HELPER"))
TIMEOUT = 5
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
    ("maint", 2, ["skipped"], "maintenance window", "drained: maintenance window"),
    ("busy", 2, ["skipped"], None, "busy: 2 of 2 GPUs held by other jobs"),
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
[ "$SLURMD_NODENAME" != twin ] || gpu=7
CUDA_STANDIN_SCENARIO="bus_id=$(printf '00000000:%02x:00.0' "$gpu" | od -An -tx1 | tr -d ' \\n')"
case "$SLURMD_NODENAME" in
    flip) [ "$CUDA_VISIBLE_DEVICES" != 1 ] || CUDA_STANDIN_SCENARIO="$CUDA_STANDIN_SCENARIO flip=4" ;;
    cuda) CUDA_STANDIN_SCENARIO='fail=cudaMalloc#1:2' ;;
    hang | hc-hang) CUDA_STANDIN_SCENARIO='delay=cudaDeviceSynchronize#1:600000' ;;
    esc) printf '%5000s\\n%s\\n' warning '{ESCAPES}' >&2; exit 1 ;;
    sim) exec {SIMULATOR} "$@" ;;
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
    with Cluster(folder / "cluster", nodes, partitions) as cluster:
        cluster.run("scontrol", "update", "NodeName=maint", "State=DRAIN", "Reason=maintenance window")
        cluster.run("sbatch", "-p", "gpu", "-w", "busy", "--gres=gpu:2", "--output=/dev/null", "--wrap", "sleep 600")
        cluster.wait_for(lambda: cluster.node_states()["busy"] != "idle", "the busy node's job")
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
                "big": fleet(cluster.env, "slurm", "--partition", "big", "--units", "1000", "--helper", helper)}
        # Records left by a writer killed midway: a torn line, a blank one, an odd record.
        records = folder / "records.jsonl"
        records.write_text('{"schema": 2, "engine": "slurm", "machine": "m", "task": 0, "seed": null, "units": null, '
                           '"issued": null, "answered": null, "exit_status": 0, "stderr": "", "verdict": "passed", '
                           '"detail": "", "report": {"xor_value": "00"}}\n\n{"schema": 2, "engine": "sl')
        cluster.run("scontrol", "update", "NodeName=hang", "State=RESUME")
        cluster.wait_for(lambda: cluster.node_states()["hang"] == "idle", "hang resumed")
        interrupted = fleet(cluster.env, "slurm", "--nodes", "good,hang", "--units", "1000", "--timeout", "60",
                            "--helper", helper, "--records", str(records), stderr=subprocess.PIPE, text=True)
        cluster.wait_for(lambda: records.read_text().count('"machine": "good"') == 2, "good's records", 60)
        interrupted.send_signal(signal.SIGTERM)
        _, said = interrupted.communicate(timeout=60)
        seeds = [json.loads(line)["seed"] for line in records.read_text().splitlines()[3:]]
        left = {"jobs": cluster.run("squeue", "-h", "-n", "mavo-edge-fleet").stdout,
                "helpers": [seed for seed in seeds if subprocess.run(["pgrep", "-f", seed], capture_output=True).stdout]}
        runs["interrupted"] = subprocess.CompletedProcess([], interrupted.returncode, records.read_text(), said)
        runs["summary"] = fleet(cluster.env, "summary", str(records))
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
    big = records_of(runs["big"].stdout)
    assert [record["verdict"] for record in big] == ["passed"] * 512 and runs["big"].returncode == 0, runs["big"].stderr
    # Every GPU of every run had a seed of its own.
    seeds = [record["seed"] for run in (ran, named, runs["big"]) for record in records_of(run.stdout) if record["seed"]]
    assert len(seeds) == len(set(seeds)) == len(verdicts) + 2 + 512


def test_interrupted_and_read_after_a_crash(checked):
    _, _, _, runs, left = checked
    interrupted = runs["interrupted"]
    assert interrupted.returncode == 128 + signal.SIGTERM and "not passed: 2 of 4" in interrupted.stderr, interrupted.stderr
    assert left == {"jobs": "", "helpers": []}
    summary = runs["summary"]
    lines = interrupted.stdout.splitlines()[3:]
    assert [(record["machine"], record["verdict"], record["detail"]) for record in map(json.loads, lines)] == \
        [("good", "passed", ""), ("good", "passed", ""), ("hang", "unreached", "interrupted"),
         ("hang", "unreached", "interrupted")]
    assert summary.returncode == 1 and "not passed: 2 of 4" in summary.stdout
    problems = [line.split(": ", 2)[1:] for line in summary.stderr.splitlines()]
    assert [(where.rsplit(":", 1)[1], why.split(":")[0]) for where, why in problems] == [
        ("1", "report lacks one of xor_value, sum_value, gpu_name, gpu_uuid, duration_ms, units"),
        ("2", "blank line"), ("3", "not JSON")], summary.stderr


@pytest.mark.parametrize("state, gpus, used, skipped", [
    ("idle", 2, 0, None), ("mixed", 2, 0, None), ("idle~", 2, 0, "idle~"), ("idle#", 2, 0, "idle#"),
    ("mixed@", 2, 0, "mixed@"), ("idle$", 2, 0, "idle$"), ("idle%", 2, 0, "idle%"), ("idle!", 2, 0, "idle!"),
    ("idle^", 2, 0, "idle^"), ("idle-", 2, 0, "idle-"), ("idle*", 2, 0, "idle*"), ("down", 2, 0, "down"),
    ("idle", 0, 0, "no gpu GRES"), ("mixed", 2, 1, "busy: 1 of 2 GPUs held by other jobs"),
])
def test_which_states_run(state, gpus, used, skipped):
    """sinfo's node states and the marks behind them (its manual's NODE STATE CODES)."""
    assert why_skipped(Node("n", "gpu", gpus, used, state, "none")) == skipped


def test_no_controller(tmp_path):
    conf = tmp_path / "slurm.conf"
    conf.write_text("ClusterName=none\nSlurmctldHost=localhost(127.0.0.1)\nSlurmctldPort=9\n"
                    "AuthType=auth/none\nNodeName=n1 CPUs=1\nPartitionName=p Nodes=n1 Default=YES\n")
    ran = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", "slurm"], capture_output=True, text=True,
                         env={**os.environ, "SLURM_CONF": str(conf)}, timeout=120)
    assert ran.returncode == 1 and ran.stdout == ""
    assert ran.stderr.startswith("mavo-edge-fleet: sinfo: ") and "Unable to contact slurm controller" in ran.stderr


def test_health_check_run_by_slurmd(tmp_path):
    """slurmd runs the health check every few seconds and kills it at 60 s: it drains the node whose
    GPU hangs, within that, and leaves the other alone; each node's verdicts go to its textfile."""
    installed = tmp_path / "bin"
    installed.mkdir()
    (installed / "mavo-edge-gpu-helper").symlink_to(executable(tmp_path / "helper", WRAPPER))
    (installed / "mavo-edge-verify").symlink_to(VERIFY)
    (installed / "mavo-edge-healthcheck").symlink_to(Path(__file__).parents[3] / "packaging" / "slurm" /
                                                   "mavo-edge-healthcheck")
    executable(installed / "nvidia-smi", f"#!/bin/sh\n{GPU0}\n")
    # slurmd gives the program an environment of its own: the node's own would have nvidia-smi on
    # PATH and this cluster's configuration. slurm.conf names a program without arguments.
    textfiles = tmp_path / "textfiles"
    program = executable(tmp_path / "health_check", f"#!/bin/sh\nmkdir -p {textfiles}/$SLURMD_NODENAME\n"
                         f"PATH={installed}:$PATH SLURM_CONF={tmp_path / 'cluster' / 'slurm.conf'} "
                         f"exec mavo-edge-healthcheck --textfile {textfiles}/$SLURMD_NODENAME\n")
    (tmp_path / "cluster").mkdir()
    with Cluster(tmp_path / "cluster", {"hc-good": 1, "hc-hang": 1}, health_check=str(program)) as cluster:
        cluster.wait_for(lambda: "drain" in cluster.node_states()["hc-hang"], "the hung node drained", 90)
        time.sleep(6)  # a health check more on the passing node
        assert cluster.node_states()["hc-good"] == "idle"
        assert cluster.reason("hc-hang") == "mavo-edge: GPU 0: no answer within 30 s"
    for node, verdict in (("hc-good", "passed"), ("hc-hang", "no-answer")):
        text = (textfiles / node / "mavo-edge-healthcheck.prom").read_text()
        assert f'mavo_edge_gpu_check_verdict{{machine="{node}",slot="0",bus_id="0000:01:00.0",gpu_name="NVIDIA H100",' \
               f'engine="healthcheck",verdict="{verdict}"}} 1\n' in text


NVIDIA_SMI_FAILS = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."
# nvidia-smi's lines for GPUs 0 and 1, as --query-gpu=index,pci.bus_id,name writes them
GPU0, GPU1 = "echo '0, 00000000:01:00.0, NVIDIA H100'", "printf '%s\\n' '1, 00000000:02:00.0, NVIDIA \"H\\100\"'"
# nvidia-smi's stand-in, the helper's fault, arguments, environment, status, the line printed, the
# drain reason (None: not drained), the verdict of each GPU in the textfile (None: none checked). The
# node's own stand-in scontrol says its GRES is gpu:2.
SLURMD = {"SLURMD_NODENAME": "n1"}
EARLIER = 1700000000
IN_A_JOB = {"SLURMD_NODENAME": "n1", "SLURM_JOB_ID": "7"}
HEALTH_ROWS = [
    ("passes", f"{GPU0}; {GPU1}", "", [], SLURMD, 0, "", None, ["passed", "passed"]),
    ("nvidia-smi hangs", "exec sleep 612", "", [], SLURMD, 1, "nvidia-smi: no answer within 10 s",
     "mavo-edge: nvidia-smi: no answer within 10 s", None),
    ("nvidia-smi fails", f"echo \"{NVIDIA_SMI_FAILS}\"; exit 9", "", [], {}, 1,
     f"nvidia-smi: {NVIDIA_SMI_FAILS} (status 9)", None, None),
    ("line as said", GPU0, "said", [], {}, 1, "GPU 0: mavo-edge-gpu-helper: a\\cb", None, ["failed"]),
    ("a GPU off the bus", GPU0, "", [], SLURMD, 1, "nvidia-smi lists 1 GPUs (0), this node should have 2",
     "mavo-edge: nvidia-smi lists 1 GPUs (0), this node should have 2", None),
    ("count by hand", GPU0, "", ["--gpus", "2"], {}, 1, "nvidia-smi lists 1 GPUs (0), this node should have 2",
     None, None),
    ("inside a job", f"{GPU0}; {GPU1}", "flip1", [], IN_A_JOB, 1, "GPU 1: xor_value: expected ", None,
     ["passed", "mismatch"]),
    ("inside a job, --drain", GPU0, "flip", ["--drain"], IN_A_JOB, 1, "GPU 0: xor_value: expected ",
     "mavo-edge: GPU 0: xor_value: expected ", ["mismatch"]),
]


@pytest.fixture(scope="module")
def health_checks(tmp_path_factory):
    """Every row's health check at once, each with its own stand-ins first on PATH."""
    folder = tmp_path_factory.mktemp("health")
    (folder / "mavo-edge-gpu-helper").symlink_to(executable(folder / "helper", f"""#!/bin/sh
case "$FAULT" in
    said) printf '%s\\n' 'mavo-edge-gpu-helper: a\\cb' >&2; exit 1 ;;
    flip) export CUDA_STANDIN_SCENARIO=flip=4 ;;
    flip1) [ "$CUDA_VISIBLE_DEVICES" = 0 ] || export CUDA_STANDIN_SCENARIO=flip=4 ;;
esac
exec {STANDIN} "$@"
"""))
    (folder / "mavo-edge-verify").symlink_to(VERIFY)
    shutil.copy(Path(__file__).parents[3] / "packaging" / "slurm" / "mavo-edge-healthcheck", folder)
    runs = {}
    for name, nvidia_smi, fault, arguments, environment, *_ in HEALTH_ROWS:
        tools = folder / name
        (tools / "textfile").mkdir(parents=True)
        # An earlier check's textfile: its GPU goes, its machine's last check stays when none is made.
        (tools / "textfile" / "mavo-edge-healthcheck.prom").write_text(
            'mavo_edge_gpu_check_passed{slot="5"} 1\nmavo_edge_machine_last_checked_timestamp_seconds{machine="n1"} '
            f'{EARLIER}\n')
        executable(tools / "nvidia-smi", f"#!/bin/sh\n{nvidia_smi}\n")
        executable(tools / "scontrol", f"#!/bin/sh\nprintf '%s\\n' \"$*\" >>'{tools / 'scontrol.log'}'\n"
                   "echo 'NodeName=n1 Arch=x86_64 CoresPerSocket=1 Gres=gpu:2 State=IDLE'\n")
        env = {**os.environ, **environment, "FAULT": fault, "PATH": f"{tools}:{os.environ['PATH']}"}
        runs[name] = (time.monotonic(), subprocess.Popen([folder / "mavo-edge-healthcheck", *arguments, "--textfile",
                                                          tools / "textfile"], env=env,
                                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    ended = {name: (process.communicate(timeout=120)[0], process.returncode, time.monotonic() - started)
             for name, (started, process) in runs.items()}
    left = subprocess.run(["pgrep", "-fx", "sleep 612"], capture_output=True, text=True).stdout
    yield folder, ended, left


@pytest.mark.parametrize("name, nvidia_smi, fault, arguments, environment, status, line, reason, verdicts", HEALTH_ROWS,
                         ids=[row[0] for row in HEALTH_ROWS])
def test_health_check_by_hand(health_checks, name, nvidia_smi, fault, arguments, environment, status, line, reason,
                              verdicts):
    folder, ended, left = health_checks
    said, returned, seconds = ended[name]
    assert (returned, seconds < 50, left) == (status, True, ""), said
    assert said.startswith(f"mavo-edge-healthcheck: {line}") if line else said == "", said
    log = folder / name / "scontrol.log"
    drains = [entry.split("Reason=", 1)[1] for entry in (log.read_text().splitlines() if log.exists() else [])
              if entry.startswith("update")]
    assert len(drains) == (reason is not None) and all(drain.startswith(reason or "") for drain in drains), drains
    text = (folder / name / "textfile" / "mavo-edge-healthcheck.prom").read_text()
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stderr
    samples = [sample for family in text_string_to_metric_families(text) for sample in family.samples]
    gpus = [(sample.labels["slot"], sample.labels["bus_id"], sample.labels["gpu_name"], sample.labels["verdict"])
            for sample in samples if sample.name == "mavo_edge_gpu_check_verdict" and sample.value == 1]
    identities = [("0", "0000:01:00.0", "NVIDIA H100"), ("1", "0000:02:00.0", 'NVIDIA "H\\100"')]
    assert gpus == [(*identity, verdict) for identity, verdict in zip(identities, verdicts or [])]
    machine = {sample.name: sample.value for sample in samples if sample.name.startswith("mavo_edge_machine_")}
    assert machine["mavo_edge_machine_checked"] == (verdicts is not None)
    assert (machine["mavo_edge_machine_last_checked_timestamp_seconds"] == EARLIER) == (verdicts is None)
