"""mavo-edge-fleet's answers to what a newcomer tries first, as a process: each error one line that
says what is wrong and what to do, never a traceback. Run by tests/fleet/run.sh."""
import json
import os
import subprocess
import sys

import pytest

RECORD = {"schema": 2, "engine": "slurm", "machine": "m", "task": None, "seed": None, "units": None, "issued": None,
          "answered": "2026-12-13T08:00:00.000Z", "exit_status": None, "stderr": "", "verdict": "skipped",
          "detail": "drained: fan", "report": None}
USAGE = "mavo-edge-fleet slurm: error: argument "


# arguments (FILE: a file holding the row's records), standard input, PATH; status, and what the
# last line of standard error (or standard output, for status 0) is
@pytest.mark.parametrize("arguments, stdin, path, status, said", [
    (["slurm", "--units", "0"], "", None, 2, f"{USAGE}--units: --units must be a whole number from 1 to 100000000, "
                                             "not '0'"),
    (["slurm", "--units", "99999999999999999999"], "", None, 2,
     f"{USAGE}--units: --units must be a whole number from 1 to 100000000, not '99999999999999999999'"),
    (["slurm", "--timeout", "-5"], "", None, 2, f"{USAGE}--timeout: --timeout must be a whole number of 1 or more, "
                                                "not '-5'"),
    (["slurm"], "", "/nonexistent", 1, "mavo-edge-fleet: sinfo: command not found: Slurm's client commands (sinfo, "
                                       "squeue, srun, scontrol, scancel) must be on PATH"),
    (["slurm", "--dry-run"], "", "/nonexistent", 1, "mavo-edge-fleet: sinfo: command not found: Slurm's client "
                                                    "commands (sinfo, squeue, srun, scontrol, scancel) must be on PATH"),
    (["summary", "FILE"], "", None, 3, "mavo-edge-fleet: no records in FILE"),
    (["summary", "-"], json.dumps(RECORD) + "\n", None, 0, "  m: drained: fan"),
    (["summary", "-"], "", None, 3, "mavo-edge-fleet: no records in -"),
    (["metrics", "--textfile", "out.txt", "-"], "", None, 2,
     "mavo-edge-fleet metrics: error: argument --textfile: must end in .prom, as node_exporter reads no other "
     "file: out.txt"),
    (["--version"], "", None, 0, "mavo-edge-fleet 0.1.0"),
], ids=["units 0", "units huge", "timeout negative", "no sinfo", "no sinfo, dry run", "empty file", "stdin",
        "empty stdin", "textfile name", "version"])
def test_answers(tmp_path, arguments, stdin, path, status, said):
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    arguments = [str(empty) if argument == "FILE" else argument for argument in arguments]
    env = {"PATH": path} if path else None
    ran = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", *arguments], input=stdin, capture_output=True,
                         text=True, env=None if env is None else {**os.environ, **env})
    lines = (ran.stdout if status == 0 else ran.stderr).splitlines()
    assert (ran.returncode, lines[-1].replace(str(empty), "FILE")) == (status, said), ran.stderr
    assert "Traceback" not in ran.stderr


@pytest.mark.parametrize("command, says", [
    ([], "slurm               check every GPU of every node of a Slurm cluster"),
    (["slurm"], "--dry-run           list the nodes that would be checked"),
    (["summary"], "FILE        a records file (JSON Lines); - for standard input"),
    (["metrics"], "--textfile PATH  write them to PATH, which must end in .prom"),
])
def test_help_says_what_each_does(command, says):
    ran = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", *command, "--help"], capture_output=True, text=True,
                         env={**os.environ, "COLUMNS": "120"})
    assert (ran.returncode, ran.stderr) == (0, "") and says in ran.stdout, ran.stdout
