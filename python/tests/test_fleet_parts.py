"""The fleet code's parts as tables: GRES texts and helper runs (the vectors that the health check
passes too), sinfo's lines, srun's messages, records with odd values, and a job's life."""
import csv
import json
from pathlib import Path

import pytest

import mavo_edge
from mavo_edge.gres import Gpus, gpus_of
from mavo_edge.records import Record
from mavo_edge.slurm.inventory import Node, parse_sinfo
from mavo_edge.slurm.job import JobLife
from mavo_edge.slurm.plan import Job, Task
from mavo_edge.slurm.srun_output import Allocated, LaunchFailed, Queued, Said, Status, TasksEnded, srun_event
from mavo_edge.verdicts import judge

VECTORS = Path(__file__).resolve().parents[2] / "tests" / "vectors"
SEED = "0123456789abcdef" + "0" * 48
UNITS = 1000


def vectors(name):
    with open(VECTORS / name, encoding="utf-8", newline="") as file:
        return list(csv.DictReader((line for line in file if not line.startswith("#")), delimiter="\t"))


@pytest.mark.parametrize("row", vectors("gres.tsv"), ids=lambda row: row["gres"] or "empty")
def test_gres(row):
    assert gpus_of(row["gres"]) == Gpus(int(row["gpus"]), int(row["slices"]), int(row["shards"]))


def helper_output(stdout):
    """A vector's stdout: the report for SEED from the package's own digests, or one that differs."""
    digests = mavo_edge.expected_digests(SEED, UNITS)
    if stdout not in ("right", "wrong"):
        return stdout.encode()
    xor = digests.xor_value if stdout == "right" else f"{int(digests.xor_value, 16) ^ 4:016x}"
    return (f'{{"xor_value":"{xor}","sum_value":"{digests.sum_value}","gpu_name":"G","gpu_uuid":"0000:01:00.0",'
            f'"duration_ms":5,"units":{UNITS}}}\n').encode()


@pytest.mark.parametrize("row", vectors("verdicts.tsv"), ids=lambda row: f"{row['exit_status']}-{row['verdict']}")
def test_verdicts(row):
    record = judge("test", "m", 0, SEED, UNITS, None, 30, int(row["exit_status"]), helper_output(row["stdout"]),
                   row["stderr"].replace("\\n", "\n").encode())
    assert (record.verdict, record.detail[:len(row["detail"])]) == (row["verdict"], row["detail"])


FIELDS = "NodeList:|,Partition:|,Gres:|,GresUsed:|,StateLong:|,Reason:"


@pytest.mark.parametrize("text, nodes", [
    ("gpu01|gpu*|gpu:a100:4(S:0-1)|gpu:(null):1(IDX:0)|mixed|none|\n",
     [(True, "gpu01", "gpu", 4, 1, "mixed", "none")]),
    ("n1|cpu|(null)|gpu:0|idle|none\nn1|gpu|gpu:2|gpu:0|idle|none\n",
     [(False, "n1", "cpu", 0, 0, "idle", "none"), (False, "n1", "gpu", 2, 0, "idle", "none")]),
    # A reason holds CR, U+2028, U+0085, a | and a line end of its own: all of it stays the node's.
    ("n2|gpu|gpu:2|gpu:0|drained|fan\r\u2028\x85a|b\nstill the reason\nn3|gpu|gpu:2|gpu:0|idle|none\n",
     [(False, "n2", "gpu", 2, 0, "drained", "fan\r\u2028\x85a|b\nstill the reason"),
      (False, "n3", "gpu", 2, 0, "idle", "none")]),
    ("", []),
])
def test_sinfo_lines(text, nodes):
    assert [(default, node.name, node.partition, node.gpus.gpus, node.used.gpus, node.state, node.reason)
            for default, node in parse_sinfo(text)] == nodes


@pytest.mark.parametrize("line, event", [
    ("srun: job 42 queued and waiting for resources", Queued("42")),
    ("srun: jobid 42: nodes(2):`gpu[01-02]', cpu counts: 2(x2)", Allocated("42")),
    ("srun: error: Task launch for StepId=42.0 failed on node gpu02: Socket timed out on send/recv operation",
     LaunchFailed("gpu02", "Task launch for StepId=42.0 failed on node gpu02: Socket timed out on send/recv "
                           "operation")),
    ("srun: error: gpu01: tasks 0-2,5: Killed", TasksEnded((0, 1, 2, 5), "Killed", "gpu01: tasks 0-2,5: Killed")),
    ("srun: error: gpu01: task 3: Exited with exit code 1",
     TasksEnded((3,), "Exited with exit code 1", "gpu01: task 3: Exited with exit code 1")),
    ("srun: error: Unable to allocate resources: Socket timed out on send/recv operation",
     Said("Unable to allocate resources: Socket timed out on send/recv operation")),
    ("slurmstepd: error: *** STEP 42.0 ON gpu01 CANCELLED AT 2026-12-13T08:00:00 ***",
     Said("slurmstepd: error: *** STEP 42.0 ON gpu01 CANCELLED AT 2026-12-13T08:00:00 ***")),
    ("srun: Waiting for nodes to boot", None),
])
def test_srun_messages(line, event):
    assert srun_event(line) == event


GOOD = {"schema": 2, "engine": "slurm", "machine": "m", "task": 0, "seed": SEED, "units": 3,
        "issued": "2026-12-13T08:00:00.000Z", "answered": "2026-12-13T08:00:01.000Z", "exit_status": 0, "stderr": "",
        "verdict": "passed", "detail": "",
        "report": {"xor_value": "e472b00bee88c7a0", "sum_value": "0a830c0420b7813e", "gpu_name": "G",
                   "gpu_uuid": "0000:01:00.0", "duration_ms": 6, "units": 3}}


@pytest.mark.parametrize("change, why", [
    ({}, None),
    ({"report": dict(GOOD["report"], duration_ms=10 ** 400)},
     "report.duration_ms is a number of 401 digits: not a whole number from 0 to 2^64 - 1"),
    ({"answered": "yesterday"}, 'answered is "yesterday": not an RFC 3339 time'),
    ({"answered": None}, "answered is null: not an RFC 3339 time"),
    ({"answered": "2026-12-13T08:00:01"}, 'answered is "2026-12-13T08:00:01": not an RFC 3339 time'),
    ({"task": -1}, "task is -1: not null or a GPU slot from 0 to 4095"),
    ({"task": True}, "task is true: not null or a GPU slot from 0 to 4095"),
    ({"report": dict(GOOD["report"], gpu_name=42)}, "report.gpu_name is 42: not a text"),
    ({"report": {"xor_value": "00"}}, "report has keys xor_value; a report has xor_value, sum_value, gpu_name, "
                                      "gpu_uuid, duration_ms, units"),
    ({"verdict": "fine"}, 'verdict is "fine": not one of passed, mismatch, malformed, failed, no-answer, '
                          'duplicate, unreached, skipped'),
])
def test_odd_records(change, why):
    line = json.dumps({**GOOD, **change})
    if why is None:
        assert Record.from_line(line).line() == line
        return
    with pytest.raises(ValueError) as raised:
        Record.from_line(line)
    assert str(raised.value) == why


def life(allocated=None, answered=(), told=None):
    """A two-task job's life started at 0: allocated then, the tasks' answers at those times."""
    node = Node("n", "gpu", Gpus(2), Gpus(), "idle", "none")
    job = JobLife(Job("gpu", 2, (Task(node, 0, SEED), Task(node, 1, SEED))), 0.0)
    if allocated is not None:
        job.on_srun(Allocated("7"), allocated)
    for index, at in enumerate(answered):
        for errors in (False, True):
            job.on_task(index, errors, b"", Status(b"", 0, str(index)), at)
    if told is not None:
        job.tell("interrupted", told)
    return job


# A job's life at a moment (helper limit 120 s): why srun is to be told to end, if it is.
@pytest.mark.parametrize("job, clock, why", [
    (life(), 59, None),
    (life(), 61, "not allocated within 60 s"),
    (life(allocated=5), 184, None),
    (life(allocated=5), 186, "srun did not end within 180 s of its allocation"),
    (life(allocated=5, answered=(10,)), 100, None),  # one task still to answer
    (life(allocated=5, answered=(10, 20)), 49, None),
    (life(allocated=5, answered=(10, 20)), 51, "srun did not end within 30 s of its tasks' answers"),
    (life(allocated=5, told=6), 500, None),  # told already: killed after its grace instead
], ids=["waiting", "not allocated", "running", "outlived its limit", "one answered", "all answered",
        "all answered long ago", "told"])
def test_job_life_due(job, clock, why):
    assert job.due(clock, 120) == why
