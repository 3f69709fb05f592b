"""mavo-edge-healthcheck, as slurmd runs it on a real Slurm started here (cluster.py) and by hand
with stand-ins for nvidia-smi, scontrol and the helper first on PATH: its verdicts, lines, drains,
resumes and textfiles, the shared vectors (tests/vectors) that mavo_edge passes too, the node's
words escaped as mavo_edge.text escapes them, and its usage. Run by tests/fleet/run.sh, which
provides the environment."""
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Sequence

import pytest
from prometheus_client.parser import text_string_to_metric_families

from cluster import Cluster
from mavo_edge.records import Record
from mavo_edge.text import drain_reason, last_line, printable
from mavo_edge.verdicts import EVIDENCE
from test_fleet_slurm import STANDIN, VERIFY, WRAPPER, executable

SCRIPT = Path(__file__).parents[3] / "packaging" / "slurm" / "mavo-edge-healthcheck"
VECTORS = Path(__file__).parents[3] / "tests" / "vectors"
# The usage line, as the man page's synopsis gives it.
USAGE = "usage: mavo-edge-healthcheck [--drain] [--gpus N] [--textfile DIR] | --help | --version\n"


def test_health_check_run_by_slurmd(tmp_path):
    """slurmd runs the health check every few seconds and kills it at 60 s: it drains the node whose
    GPU hangs, within that, and leaves the other alone; each node's verdicts go to its textfile."""
    installed = tmp_path / "bin"
    installed.mkdir()
    (installed / "mavo-edge-gpu-helper").symlink_to(executable(tmp_path / "helper", WRAPPER))
    (installed / "mavo-edge-verify").symlink_to(VERIFY)
    (installed / "mavo-edge-healthcheck").symlink_to(SCRIPT)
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


def node_line(gres="gpu:2", state="IDLE", reason=None, comment=None):
    """scontrol -o show node's line for n1 as Slurm 22.05 prints it: a Reason with who set it and
    when, then a Comment, last."""
    return (f"NodeName=n1 Arch=x86_64 CoresPerSocket=1  CPUAlloc=0 CPUEfctv=4 CPUTot=4 CPULoad=1.32 "
            f"AvailableFeatures=(null) ActiveFeatures=(null) Gres={gres} NodeAddr=127.0.0.1 NodeHostName=localhost "
            "Port=31872 Version=22.05.8 OS=Linux 6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1  "
            f"RealMemory=65536 AllocMem=0 FreeMem=20735 Sockets=4 Boards=1 State={state} ThreadsPerCore=1 TmpDisk=0 "
            "Weight=1 Owner=N/A MCS_label=N/A Partitions=gpu  BootTime=2026-12-13T14:43:23 "
            "SlurmdStartTime=2026-12-13T14:53:21 LastBusyTime=2026-12-13T14:53:22 CfgTRES=cpu=4,mem=64G,billing=4 "
            "AllocTRES= CapWatts=n/a CurrentWatts=0 AveWatts=0 ExtSensorsJoules=n/s ExtSensorsWatts=0 "
            "ExtSensorsTemp=n/s"
            + (f" Reason={reason} [root@2026-12-13T14:53:23]" if reason is not None else "")
            + (f" Comment={comment}" if comment is not None else ""))


NVIDIA_SMI_FAILS = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."
# nvidia-smi's lines for GPUs 0 and 1, as --query-gpu=index,pci.bus_id,name writes them (and as
# these stand-ins print for -L too)
GPU0, GPU1 = "echo '0, 00000000:01:00.0, NVIDIA H100'", "printf '%s\\n' '1, 00000000:02:00.0, NVIDIA \"H\\100\"'"
TWO = [("0", "0000:01:00.0", "NVIDIA H100"), ("1", "0000:02:00.0", 'NVIDIA "H\\100"')]
MIG = [f"MIG-{board}{device}c0ffee-0000-4000-8000-00000000000{board}" for board in range(2) for device in range(2)]


def mig_smi(slices_of_board1=2):
    """nvidia-smi with boards 0 and 1 in MIG mode: 2 slices of 1g.10gb on board 0, so many on board 1."""
    listing = "\n".join(
        f"GPU {board}: NVIDIA A100-SXM4-80GB (UUID: GPU-{board}badc0de-0000-4000-8000-000000000000)\n" +
        "".join(f"  MIG 1g.10gb     Device  {device}: (UUID: {MIG[2 * board + device]})\n"
                for device in range(2 if board == 0 else slices_of_board1)) for board in range(2))
    return (f"case \"$1\" in -L) printf '%s' '{listing}' ;; *) printf '%s\\n' "
            "'0, 00000000:41:00.0, NVIDIA A100-SXM4-80GB' '1, 00000000:C1:00.0, NVIDIA A100-SXM4-80GB' ;; esac")


MIG_IDS = [(str(slot), f"0000:{'41' if slot < 2 else 'C1'}:00.0", "NVIDIA A100-SXM4-80GB") for slot in range(4)]
MIXED_SMI = ("case \"$1\" in -L) printf '%s\\n' 'GPU 0: NVIDIA A100 (UUID: GPU-0)' "
             f"'  MIG 1g.10gb     Device  0: (UUID: {MIG[0]})' '  MIG 1g.10gb     Device  1: (UUID: {MIG[1]})' "
             "'GPU 1: NVIDIA A100 (UUID: GPU-1)' ;; *) printf '%s\\n' '0, 00000000:41:00.0, NVIDIA A100' "
             "'1, 00000000:C1:00.0, NVIDIA A100' ;; esac")
SLURMD = {"SLURMD_NODENAME": "n1"}
EARLIER = 1700000000
IN_A_JOB = {"SLURMD_NODENAME": "n1", "SLURM_JOB_ID": "7"}
ADMIN_REASON = "fan\r\u2028\x85replacement"
OURS = "mavo-edge: GPU 0: no answer within 30 s"
FLIP = "export CUDA_STANDIN_SCENARIO=flip=4"
FLIP1 = '[ "$CUDA_VISIBLE_DEVICES" = 0 ] || export CUDA_STANDIN_SCENARIO=flip=4'
NOT_THERE = "missing"  # the helper (or verifier) column: none installed beside the health check


class Row(NamedTuple):
    name: str
    nvidia_smi: str  # the stand-in's commands
    helper: str  # the helper stand-in's commands before it runs the stand-in helper
    arguments: Sequence[str]  # {row}: the row's folder
    environment: Dict[str, str]
    status: int
    line: str  # what the output starts with ("": nothing said)
    updates: List[str]  # how each scontrol update after NodeName=n1 starts
    verdicts: Optional[List[str]]  # each GPU's in the textfile (None: none checked)
    node: str = node_line()  # what the stand-in scontrol says of the node
    identities: Sequence = TWO  # each GPU's slot, bus id and name in the textfile
    ends: str = ""  # what the output's first line ends with
    verify: str = VERIFY  # the verifier beside it


DRAIN = "State=DRAIN Reason="


def vectors(name):
    """A file of shared vectors: its rows, each a list of fields, without its comments and header."""
    return [line.split("\t") for line in (VECTORS / name).read_text().splitlines() if not line.startswith("#")][1:]


HEALTH_ROWS = [
    Row("passes", f"{GPU0}; {GPU1}", "", [], SLURMD, 0, "", [], ["passed", "passed"]),
    Row("nvidia-smi hangs", "exec sleep 612", "", [], SLURMD, 1, "nvidia-smi: no answer within 10 s",
        [f"{DRAIN}mavo-edge: nvidia-smi: no answer within 10 s"], None),
    Row("nvidia-smi fails", f"echo \"{NVIDIA_SMI_FAILS}\"; exit 9", "", [], {}, 1,
        f"nvidia-smi: {NVIDIA_SMI_FAILS} (status 9)", [], None),
    Row("line as said", GPU0, "printf '%s\\n' 'mavo-edge-gpu-helper: a\\cb' >&2; exit 1", [], {}, 1,
        "GPU 0: mavo-edge-gpu-helper: a\\cb", [], ["failed"]),
    Row("a GPU off the bus", GPU0, "", [], SLURMD, 1, "nvidia-smi lists 1 GPUs (0), this node should have 2",
        [f"{DRAIN}mavo-edge: nvidia-smi lists 1 GPUs (0), this node should have 2"], None),
    Row("count by hand", GPU0, "", ["--gpus", "2"], {}, 1, "nvidia-smi lists 1 GPUs (0), this node should have 2",
        [], None),
    Row("inside a job", f"{GPU0}; {GPU1}", FLIP1, [], IN_A_JOB, 1, "GPU 1: xor_value: expected ", [],
        ["passed", "mismatch"]),
    Row("inside a job, --drain", GPU0, FLIP, ["--drain"], IN_A_JOB, 1, "GPU 0: xor_value: expected ",
        [f"{DRAIN}mavo-edge: GPU 0: xor_value: expected "], ["mismatch"], node_line(gres="gpu:1")),
    # An admin's drain kept; the drains of its own renewed, or resumed once every GPU passes.
    Row("drained by an admin, failing", f"{GPU0}; {GPU1}", FLIP, [], SLURMD, 1, "GPU 0: xor_value: expected ", [],
        ["mismatch", "mismatch"], node_line(state="IDLE+DRAIN", reason=ADMIN_REASON),
        ends=f"; not drained: drained already by someone else: {printable(ADMIN_REASON)}"),
    Row("drained by an admin, passing", f"{GPU0}; {GPU1}", "", [], SLURMD, 0, "", [], ["passed", "passed"],
        node_line(state="IDLE+DRAIN", reason="mavo-edge was here")),
    Row("drained by itself, passing", f"{GPU0}; {GPU1}", "", [], SLURMD, 0,
        f"every GPU passed: this node resumed (drained for: {OURS})", ["State=RESUME"], ["passed", "passed"],
        node_line(state="MIXED+DRAIN", reason=OURS, comment="rack 4 Reason=x")),
    Row("drained by itself, still failing", f"{GPU0}; {GPU1}", FLIP1, [], SLURMD, 1, "GPU 1: xor_value: expected ",
        [f"{DRAIN}mavo-edge: GPU 1: xor_value: expected "], ["passed", "mismatch"],
        node_line(state="IDLE+DRAIN", reason=OURS)),
    Row("drained by itself, passing in a job", f"{GPU0}; {GPU1}", "", [], IN_A_JOB, 0, "", [], ["passed", "passed"],
        node_line(state="IDLE+DRAIN", reason=OURS)),
    # Setup failures: no evidence against the node, never drained.
    Row("no helper", GPU0, NOT_THERE, [], SLURMD, 1,
        "GPU 0: the helper could not be run (status 127: not found): timeout: failed to run command ", [],
        ["unreached"], node_line(gres="gpu:1")),
    Row("no verifier", GPU0, "", [], SLURMD, 1, "GPU 0: mavo-edge-verify could not be run (status 127): ", [],
        ["unreached"], node_line(gres="gpu:1"), verify=NOT_THERE),
    Row("verifier refuses", GPU0, "", [], SLURMD, 1, "GPU 0: mavo-edge-verify could not be run (status 2): usage: x",
        [], ["unreached"], node_line(gres="gpu:1"), verify="#!/bin/sh\necho 'usage: x' >&2; exit 2\n"),
    # MIG: Slurm counts slices, nvidia-smi --query-gpu lists boards, nvidia-smi -L the slices.
    Row("MIG slices", mig_smi(), "", [], SLURMD, 0, "", [], ["passed"] * 4, node_line(gres="gpu:1g.10gb:4"), MIG_IDS),
    Row("MIG and a whole board", MIXED_SMI, '[ "$CUDA_VISIBLE_DEVICES" != 1 ] || export CUDA_STANDIN_SCENARIO=flip=4',
        [], SLURMD, 1, "GPU 2: xor_value: expected ", [f"{DRAIN}mavo-edge: GPU 2: xor_value: expected "],
        ["passed", "passed", "mismatch"], node_line(gres="gpu:1g.10gb:2(S:0),gpu:a100:1"),
        [(slot, "0000:41:00.0" if slot < "2" else "0000:C1:00.0", "NVIDIA A100") for slot in "012"]),
    Row("MIG slice gone", mig_smi(1), "", [], SLURMD, 1, "nvidia-smi lists 3 GPUs (0:0 0:1 1:0), this node should "
        "have 4", [f"{DRAIN}mavo-edge: nvidia-smi lists 3 GPUs (0:0 0:1 1:0), this node should have 4"], None,
        node_line(gres="gpu:1g.10gb:4")),
    # A helper that cannot be killed (as in D state) under a timeout that never returns: left running.
    Row("helper cannot be killed", GPU0, "trap '' TERM; echo $$ >\"$STUCK\"; exec sleep 600", [], SLURMD, 1,
        "GPU 0: no answer within 30 s", [f"{DRAIN}mavo-edge: GPU 0: no answer within 30 s"], ["no-answer"],
        node_line(gres="gpu:1")),
    # A textfile that cannot be written: said in its own words; the check and the drain still made.
    Row("textfile not a folder", GPU0, FLIP, ["--textfile", "{row}/a-file"], SLURMD, 1,
        "cannot write the textfile {row}/a-file/mavo-edge-healthcheck.prom: not a folder\n"
        "mavo-edge-healthcheck: GPU 0: xor_value: expected ", [f"{DRAIN}mavo-edge: GPU 0: xor_value: expected "], None,
        node_line(gres="gpu:1")),
    Row("textfile folder missing", GPU0, "", ["--gpus", "3", "--textfile", "{row}/missing"], {}, 1,
        "cannot write the textfile {row}/missing/mavo-edge-healthcheck.prom: no such folder\n"
        "mavo-edge-healthcheck: nvidia-smi lists 1 GPUs (0), this node should have 3", [], None),
]
# tests/vectors/gres.tsv: a node's Gres and the GPUs it counts. The health check, run by slurmd
# with nvidia-smi listing none, names the count: too few listed, or nothing to check.
GRES_ROWS = [row[:2] for row in vectors("gres.tsv")]
# tests/vectors/verdicts.tsv: a helper's status, standard output and error, the verdict and detail.
VERDICT_ROWS = vectors("verdicts.tsv")
# A helper's last line on standard error (its failure), as mavo_edge.text shows it and drains with it.
ESCAPE_ROWS = [
    "mavo-edge-gpu-helper: \x1b]0;owned\x07\x1b[31mred\u2028 0: forged",
    "bell\x07, DEL\x7f, tab\t, BS\x08 and \x1b[2J",
    "carriage\rreturn at the end\r\r",
    "next line\x85, C1\x80\x9f and paragraph\u2029",
    "caf\u00e9 \u00e9t\u00e9 \u2027 \u2030 \u00c2\u0085",
    "\u00e9" * 130,  # cut at 117 characters in the reason, not bytes
    "a" * 96 + "\x1b[31m",  # cut inside an escape
    "first line\nlast line\n \t\n\n",
]


def helper_script(commands, folder):
    """The helper stand-in: it notes the GPU it is given, runs the commands, then the stand-in helper."""
    return (f"#!/bin/sh\nprintf '%s\\n' \"$CUDA_VISIBLE_DEVICES\" >>'{folder / 'helper.log'}'\n{commands}\n"
            f"exec {STANDIN} \"$@\"\n")


def run(folder: Path, nvidia_smi, helper, arguments, environment, node, verify=VERIFY, timeout_shim=False):
    """The health check with its stand-ins in folder, run: its helper, verifier and an earlier
    textfile beside it, nvidia-smi and scontrol (and timeout) first on PATH. Its folder, output,
    status and seconds."""
    tools = folder / "tools"
    (folder / "textfile").mkdir(parents=True)
    (folder / "a-file").write_text("")
    # An earlier check's textfile: its GPU goes, its machine's last check stays when none is made,
    # and so does its GPU 0's last check when no check reaches it.
    (folder / "textfile" / "mavo-edge-healthcheck.prom").write_text(
        'mavo_edge_gpu_check_passed{slot="5"} 1\nmavo_edge_machine_last_checked_timestamp_seconds{machine="n1"} '
        f'{EARLIER}\nmavo_edge_gpu_last_checked_timestamp_seconds{{machine="n1",slot="0",bus_id="0000:01:00.0",'
        f'gpu_name="NVIDIA H100",engine="healthcheck"}} {EARLIER}\n')
    (folder / "mavo-edge-healthcheck").symlink_to(SCRIPT)
    if helper != NOT_THERE:
        executable(folder / "mavo-edge-gpu-helper",
                   helper if helper.startswith("#!") else helper_script(helper, folder))
    if verify == VERIFY:
        (folder / "mavo-edge-verify").symlink_to(VERIFY)
    elif verify != NOT_THERE:
        executable(folder / "mavo-edge-verify", verify)
    tools.mkdir()
    executable(tools / "nvidia-smi", f"#!/bin/sh\n{nvidia_smi}\n")
    executable(tools / "scontrol", f"#!/bin/sh\nprintf '%s\\n' \"$*\" >>'{folder / 'scontrol.log'}'\n"
               f"case $1 in -o) printf '%s\\n' {shlex.quote(node)} ;; esac\n")
    if timeout_shim:  # timeout that runs the helper in its place, so never returns while it runs
        executable(tools / "timeout", f"#!/bin/sh\ncase \"$*\" in *mavo-edge-gpu-helper*)\n"
                   "    while [ \"${1##*/}\" != mavo-edge-gpu-helper ]; do shift; done\n    exec \"$@\" ;;\nesac\n"
                   f"exec {shutil.which('timeout')} \"$@\"\n")
    arguments = [argument.replace("{row}", str(folder)) for argument in arguments]
    if "--textfile" not in arguments:
        arguments += ["--textfile", str(folder / "textfile")]
    env = {**os.environ, **environment, "STUCK": str(folder / "stuck.pid"), "PATH": f"{tools}:{os.environ['PATH']}"}
    started = time.monotonic()
    ran = subprocess.run([folder / "mavo-edge-healthcheck", *arguments], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=120)
    return folder, ran.stdout.decode(), ran.returncode, time.monotonic() - started


@pytest.fixture(scope="module")
def health_checks(tmp_path_factory):
    """Every row's health check, 12 at a time (the slow ones first), each with its own stand-ins:
    name to its folder, output, status and seconds; then the sleeps of a hung nvidia-smi left over."""
    folder = tmp_path_factory.mktemp("health")
    runs = {row.name: (row.nvidia_smi, row.helper, row.arguments, row.environment, row.node, row.verify,
                       row.name == "helper cannot be killed") for row in HEALTH_ROWS}
    for index, (gres, _) in enumerate(GRES_ROWS):
        runs[f"gres {index}"] = ("true", "touch helper-ran", [], SLURMD,
                                 node_line(gres=gres, state="DOWN", reason="Not responding Gres=gpu:99",
                                           comment="Gres=gpu:98"))
    for index, (status, stdout, stderr, *_) in enumerate(VERDICT_ROWS):
        output = {"right": f'{STANDIN} "$@"', "wrong": f'CUDA_STANDIN_SCENARIO=flip=4 {STANDIN} "$@"'}.get(
            stdout, f"printf '%s' {shlex.quote(stdout)}")
        said = shlex.quote(stderr.replace("\\n", "\n"))
        helper = f"#!/bin/sh\nprintf '%s' {said} >&2\n{output}\nexit {status}\n"
        runs[f"verdict {index}"] = (GPU0, helper, [], SLURMD, node_line(gres="gpu:1"))
    for index, said in enumerate(ESCAPE_ROWS):
        runs[f"escape {index}"] = (GPU0, f"printf '%s' {shlex.quote(said)} >&2; exit 1", [], SLURMD,
                                   node_line(gres="gpu:1"))
    slow = ["helper cannot be killed", "nvidia-smi hangs"]
    order = [*slow, *(name for name in runs if name not in slow)]
    with ThreadPoolExecutor(12) as pool:
        ended = dict(zip(order, pool.map(lambda name: run(folder / name, *runs[name]), order)))
    left = subprocess.run(["pgrep", "-fx", "sleep 612"], capture_output=True, text=True).stdout
    yield ended, left


def updates(folder: Path) -> List[str]:
    """The scontrol updates that the health check made, after their NodeName=n1."""
    log = folder / "scontrol.log"
    entries = log.read_bytes().decode().split("\n")[:-1] if log.exists() else []
    assert all(entry.startswith(("-o show node n1", "update NodeName=n1 ")) for entry in entries), entries
    return [entry[len("update NodeName=n1 "):] for entry in entries if entry.startswith("update")]


def gpus_in(folder: Path):
    """The textfile's GPUs, each slot, bus id, name and verdict; its machine's checked and last check."""
    text = (folder / "textfile" / "mavo-edge-healthcheck.prom").read_text()
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stderr
    samples = [sample for family in text_string_to_metric_families(text) for sample in family.samples]
    gpus = [(sample.labels["slot"], sample.labels["bus_id"], sample.labels["gpu_name"], sample.labels["verdict"])
            for sample in samples if sample.name == "mavo_edge_gpu_check_verdict" and sample.value == 1]
    machine = {sample.name: sample.value for sample in samples if sample.name.startswith("mavo_edge_machine_")}
    last = {sample.labels["slot"]: sample.value for sample in samples
            if sample.name == "mavo_edge_gpu_last_checked_timestamp_seconds"}
    return gpus, machine, last


@pytest.mark.parametrize("row", HEALTH_ROWS, ids=[row.name for row in HEALTH_ROWS])
def test_health_check_by_hand(health_checks, row):
    ended, left = health_checks
    folder, said, returned, seconds = ended[row.name]
    assert (returned, seconds < 50, left) == (row.status, True, ""), said
    line = row.line.replace("{row}", str(folder))
    assert said.startswith(f"mavo-edge-healthcheck: {line}") if line else said == "", said
    assert said.split("\n")[0].endswith(row.ends), said
    made = updates(folder)
    assert len(made) == len(row.updates) and all(map(str.startswith, made, row.updates)), made
    if "--textfile" in row.arguments:
        return
    gpus, machine, last = gpus_in(folder)
    assert gpus == [(*identity, verdict) for identity, verdict in zip(row.identities, row.verdicts or [])]
    reached = row.verdicts is not None and set(row.verdicts) != {"unreached"}
    assert machine["mavo_edge_machine_checked"] == reached
    assert (machine["mavo_edge_machine_last_checked_timestamp_seconds"] == EARLIER) == (not reached)
    assert all((value == EARLIER) == (verdict == "unreached")
               for value, verdict in zip(last.values(), row.verdicts or []))


def test_helpers_bound_to_their_gpus(health_checks):
    """Each board, or each of its MIG slices, is checked once, named by CUDA_VISIBLE_DEVICES."""
    ended, _ = health_checks
    for name, visible in (("passes", ["0", "1"]), ("MIG slices", MIG), ("MIG and a whole board", [*MIG[:2], "1"])):
        assert sorted((ended[name][0] / "helper.log").read_text().split()) == sorted(visible), name


def test_helper_that_cannot_be_killed_is_left(health_checks):
    """The health check ended, its stuck helper still runs: it waited for it no longer, killed nothing."""
    ended, _ = health_checks
    pid = int((ended["helper cannot be killed"][0] / "stuck.pid").read_text())
    try:
        assert Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0] == b"sleep"
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("gres, gpus", GRES_ROWS, ids=[row[0] or "(empty)" for row in GRES_ROWS])
def test_gres_counted_as_the_vectors_say(health_checks, gres, gpus):
    ended, _ = health_checks
    folder, said, returned, seconds = ended[f"gres {GRES_ROWS.index([gres, gpus])}"]
    if gpus == "0":
        line, drains = "this node should have no GPU (its gpu GRES counts none): nothing to check", []
    else:
        line = f"nvidia-smi lists 0 GPUs (), this node should have {gpus}"
        drains = [f"{DRAIN}mavo-edge: {line}"]
    assert (said, returned, updates(folder)) == (f"mavo-edge-healthcheck: {line}\n", int(gpus != "0"), drains)
    assert not (folder / "helper-ran").exists()


@pytest.mark.parametrize("status, stdout, stderr, verdict, detail", VERDICT_ROWS,
                         ids=[f"{row[0]} {row[1] or row[2]}"[:40] for row in VERDICT_ROWS])
def test_verdicts_as_the_vectors_say(health_checks, status, stdout, stderr, verdict, detail):
    ended, _ = health_checks
    folder, said, returned, seconds = ended[f"verdict {VERDICT_ROWS.index([status, stdout, stderr, verdict, detail])}"]
    gpus, _, _ = gpus_in(folder)
    assert [gpu[3] for gpu in gpus] == [verdict], said
    assert said.startswith(f"mavo-edge-healthcheck: GPU 0: {printable(detail)}") if verdict != "passed" else said == ""
    assert returned == int(verdict != "passed")
    made = updates(folder)
    assert len(made) == (verdict in EVIDENCE) and all(entry.startswith(f"{DRAIN}mavo-edge: GPU 0: {printable(detail)}")
                                                      for entry in made), made


@pytest.mark.parametrize("said", ESCAPE_ROWS, ids=[str(index) for index in range(len(ESCAPE_ROWS))])
def test_words_escaped_as_mavo_edge_does(health_checks, said):
    ended, _ = health_checks
    folder, output, returned, seconds = ended[f"escape {ESCAPE_ROWS.index(said)}"]
    why = f"GPU 0: {last_line(said.encode())}"
    assert (output, updates(folder)) == (f"mavo-edge-healthcheck: {printable(why)}\n",
                                         [f"{DRAIN}{drain_reason(why)}"])


def test_help_texts_as_mavo_edge_fleet_metrics(health_checks, tmp_path):
    """Every HELP and TYPE line of the textfile is mavo-edge-fleet metrics' for the same metric."""
    ended, _ = health_checks
    ours = [line for line in (ended["passes"][0] / "textfile" / "mavo-edge-healthcheck.prom").read_text().splitlines()
            if line.startswith(("# HELP ", "# TYPE "))]
    seed = "ab" * 32
    report = json.loads(subprocess.run([STANDIN, "--seed", seed, "--units", "1000", "--json"], capture_output=True,
                                       text=True, check=True).stdout)
    stamp = "2026-12-13T08:32:16.262Z"
    records = tmp_path / "records.jsonl"
    record = Record("healthcheck", "n1", 0, seed, 1000, stamp, stamp, 0, "", "passed", "", report)
    records.write_text(record.line() + "\n")
    fleet = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", "metrics", str(records)], capture_output=True,
                           text=True, check=True).stdout
    theirs = {tuple(line.split()[1:3]): line for line in fleet.splitlines() if line.startswith(("# HELP ", "# TYPE "))}
    assert len(ours) == 14 and [theirs.get(tuple(line.split()[1:3])) for line in ours] == ours


UNKNOWN = "mavo-edge-verify: unknown or incomplete argument: --version"  # what a verifier without --version says
USAGE_ROWS = [
    (["--help"], VERIFY, 0, USAGE, ""),
    (["--drain", "--bogus"], VERIFY, 2, "", USAGE),
    (["--gpus", "two"], VERIFY, 2, "", USAGE),
    (["--textfile"], VERIFY, 2, "", USAGE),
    (["--version"], "#!/bin/sh\necho 'mavo-edge-verify 9.8.7'\n", 0, "mavo-edge-healthcheck 9.8.7\n", ""),
    (["--version"], f"#!/bin/sh\necho '{UNKNOWN}' >&2; exit 1\n", 1, "",
     f"mavo-edge-healthcheck: cannot tell the version: {UNKNOWN}\n"),
    (["--version"], NOT_THERE, 1, "",
     "mavo-edge-healthcheck: cannot tell the version: timeout: failed to run command "),
]


@pytest.mark.parametrize("arguments, verify, status, stdout, stderr", USAGE_ROWS,
                         ids=[" ".join(row[0]) + f" {index}" for index, row in enumerate(USAGE_ROWS)])
def test_usage(tmp_path, arguments, verify, status, stdout, stderr):
    (tmp_path / "mavo-edge-healthcheck").symlink_to(SCRIPT)
    if verify == VERIFY:
        (tmp_path / "mavo-edge-verify").symlink_to(VERIFY)
    elif verify != NOT_THERE:
        executable(tmp_path / "mavo-edge-verify", verify)
    ran = subprocess.run([tmp_path / "mavo-edge-healthcheck", *arguments], capture_output=True, text=True, timeout=30)
    assert (ran.returncode, ran.stdout, ran.stderr[:len(stderr)]) == (status, stdout, stderr)
    assert len(ran.stderr) == len(stderr) or verify == NOT_THERE
