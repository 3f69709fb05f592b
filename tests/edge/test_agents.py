"""Agents as processes, with the stand-in nvidia-smi and helper, against real coordinators: the
SQLite default over plain http on loopback, PostgreSQL over TLS with a CA of the test's own; the
three machines' records through `records`, `mavo-edge-fleet summary` and /metrics; the agent's own
refusals, and what it does with what a coordinator must not send."""

import json
import os
import shutil
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Iterator, List

import pytest

from conftest import Coordinator, Postgres, agent_command, agent_environment, token_file

# (name, the database, TLS or not)
SETUPS = [("sqlite default over http", "sqlite", False), ("postgresql over tls", "postgresql", True)]


@pytest.mark.parametrize("name, database, secure", SETUPS, ids=[row[0] for row in SETUPS])
def test_three_machines(tmp_path: Path, coordinators: List[Coordinator], request: pytest.FixtureRequest,
                        name: str, database: str, secure: bool) -> None:
    options = ["--units", "100000", "--interval", "3600"]
    url = "sqlite:///mavo-edge-coordinator.db"
    tls: Dict[str, str] = {}
    if database == "postgresql":
        url = request.getfixturevalue("postgres").create("three")
    if secure:
        tls = request.getfixturevalue("tls")
        options += ["--tls-cert", tls["cert"], "--tls-key", tls["key"]]
    coordinator = Coordinator(tmp_path, url, *options, scheme="https" if secure else "http", ca=tls.get("ca"))
    coordinators.append(coordinator)
    coordinator.start()
    agents = []
    for machine, faulty in (("edge-01", "none"), ("edge-02", "1"), ("edge-03", "none")):
        folder = tmp_path / machine
        folder.mkdir()
        token = token_file(folder, coordinator.enroll(machine))
        more = ["--ca-file", tls["ca"]] if secure else []
        agents.append((machine, subprocess.Popen(agent_command(coordinator.url, token, "--once", *more),
                                                 env=agent_environment(folder, faulty, "flip=4"),
                                                 stderr=subprocess.PIPE, text=True)))
    said = {machine: (agent.wait(120), agent.stderr.read()) for machine, agent in agents}  # type: ignore[union-attr]
    assert {machine: status for machine, (status, _) in said.items()} == {"edge-01": 0, "edge-02": 1, "edge-03": 0}
    assert "GPU 1 (00000000:02:00.0, Stand-in GPU), check" in said["edge-02"][1] and \
        ": mismatch: xor_value: expected" in said["edge-02"][1]
    records = coordinator.command("records").stdout
    lines = [json.loads(line) for line in records.splitlines()]
    assert sorted((r["machine"], r["task"], r["verdict"], r["engine"], r["report"]["gpu_uuid"]) for r in lines) == [
        ("edge-01", 0, "passed", "agent", "00000000:01:00.0"), ("edge-01", 1, "passed", "agent", "00000000:02:00.0"),
        ("edge-02", 0, "passed", "agent", "00000000:01:00.0"), ("edge-02", 1, "mismatch", "agent", "00000000:02:00.0"),
        ("edge-03", 0, "passed", "agent", "00000000:01:00.0"), ("edge-03", 1, "passed", "agent", "00000000:02:00.0")]
    summary = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", "summary", "-"], input=records,
                             capture_output=True, text=True)
    # GPU, count, passed, not passed (the durations are the stand-in's, which vary).
    assert (summary.returncode, summary.stdout.splitlines()[1].split()[:5], summary.stdout.splitlines()[2]) == \
        (1, ["Stand-in", "GPU", "6", "5", "1"], "not passed: 1 of 6")
    metrics = coordinator.request("GET", "/metrics")[1]
    fleet = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", "metrics", "-"], input=records,
                           capture_output=True, text=True).stdout
    # /metrics gives what mavo-edge-fleet metrics gives for the same records.
    assert sorted(metrics.splitlines()) == sorted(fleet.splitlines())
    assert 'mavo_edge_gpu_check_passed{bus_id="00000000:02:00.0",engine="agent",gpu_name="Stand-in GPU",' \
           'machine="edge-02",slot="1"} 0.0' in metrics.splitlines()


# (name, the agent's options and set-up, its exit status, words it says)
REFUSALS = [
    ("token file others can read", {"mode": 0o644}, 2, "is open to others (mode 0644)"),
    ("token file of the group", {"mode": 0o640}, 2, "chmod 600"),
    ("http to an address not loopback", {"url": "http://192.0.2.1:9"}, 2, "only to a loopback address"),
    ("ftp", {"url": "ftp://127.0.0.1/"}, 2, "must be an https:// URL"),
    ("no coordinator", {"url": None}, 2, "no coordinator"),
    ("unknown config key", {"config": "coordinator = http://127.0.0.1:9\nspeed = 3\n"}, 2, "not a setting"),
    ("nvidia-smi fails", {"smi": "fail"}, 1, "couldn't communicate with the NVIDIA driver"),
    ("revoked token", {"revoked": True}, 3, "no round: status 401"),
    ("a CA that did not sign it", {"ca": "other_ca"}, 3, "CERTIFICATE_VERIFY_FAILED"),
]


@pytest.fixture(scope="module")
def over_tls(tmp_path_factory: pytest.TempPathFactory, tls: Dict[str, str]) -> Iterator[Coordinator]:
    coordinator = Coordinator(tmp_path_factory.mktemp("tls-coordinator"), "sqlite:///c.db", "--units", "1000",
                              "--tls-cert", tls["cert"], "--tls-key", tls["key"], scheme="https", ca=tls["ca"])
    try:
        yield coordinator.start()
    finally:
        coordinator.stop()


@pytest.mark.parametrize("name, setup, status, words", REFUSALS, ids=[row[0] for row in REFUSALS])
def test_agent_refusals(tmp_path: Path, over_tls: Coordinator, tls: Dict[str, str], name: str,
                        setup: Dict[str, Any], status: int, words: str) -> None:
    machine = tmp_path.name
    token = token_file(tmp_path, over_tls.enroll(machine))
    token.chmod(setup.get("mode", 0o600))
    if setup.get("revoked"):
        over_tls.command("revoke", machine)
    url = setup.get("url", over_tls.url)
    command = agent_command(url or "", token, "--once", "--ca-file", tls[setup.get("ca", "ca")])
    if url is None:
        command = [word for word in command if word not in ("--coordinator", "")]
    if "config" in setup:
        (tmp_path / "agent.conf").write_text(setup["config"])
        command += ["--config", str(tmp_path / "agent.conf")]
    environment = dict(agent_environment(tmp_path), MAVO_EDGE_SMI=setup.get("smi", ""))
    done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)
    assert (done.returncode, words in done.stderr) == (status, True), done.stderr
    assert not (tmp_path / "runs.log").exists()  # the helper never ran


class _Untrusted(BaseHTTPRequestHandler):
    """A coordinator that answers a round with what the test gives it, and takes any answer."""

    round: Dict[str, Any] = {}
    puts: List[str] = []

    def do_POST(self) -> None:  # noqa: N802
        self.rfile.read(int(self.headers["Content-Length"]))
        self._answer(201, self.round)

    def do_PUT(self) -> None:  # noqa: N802
        self.rfile.read(int(self.headers["Content-Length"]))
        self.puts.append(self.path)
        self._answer(200, {"verdict": "passed", "detail": ""})

    def _answer(self, status: int, body: Dict[str, Any]) -> None:
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *_: Any) -> None:
        pass


GOOD = {"id": "c0", "slot": 0, "seed": "0123456789abcdef" * 4, "units": 1000, "deadline": "2999-01-01T00:00:00Z"}
# (name, the check the coordinator sends, words the agent says)
UNTRUSTED = [
    ("seed of 63 hex digits", {"seed": "a" * 63}, "its seed is not 64 hex digits"),
    ("seed of 65 hex digits", {"seed": "a" * 65}, "its seed is not 64 hex digits"),
    ("seed not hex", {"seed": "g" * 64}, "its seed is not 64 hex digits"),
    ("seed with an option", {"seed": "--units=1 " + "a" * 54}, "its seed is not 64 hex digits"),
    ("units 0", {"units": 0}, "its units are not 1 to 100000000"),
    ("units above 1e8", {"units": 100000001}, "its units are not 1 to 100000000"),
    ("units as text", {"units": "1000"}, "its units are not 1 to 100000000"),
    ("units as true", {"units": True}, "its units are not 1 to 100000000"),
    ("a slot not listed", {"slot": 7}, "its slot is not a GPU listed"),
    ("an id with a path", {"id": "../rounds"}, "its id is not"),
    ("no deadline", {"deadline": "soon"}, "its deadline is not an RFC 3339 time"),
]


@pytest.fixture
def untrusted() -> Iterator[ThreadingHTTPServer]:
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Untrusted)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    yield server
    server.shutdown()
    thread.join()


@pytest.mark.parametrize("name, change, words", UNTRUSTED, ids=[row[0] for row in UNTRUSTED])
def test_untrusted_checks_run_nothing(tmp_path: Path, untrusted: ThreadingHTTPServer, name: str,
                                      change: Dict[str, Any], words: str) -> None:
    _Untrusted.round = {"checks": [{**GOOD, **change}], "next_round_seconds": 60}
    _Untrusted.puts = []
    token = token_file(tmp_path, "mavo-edge-x")
    done = subprocess.run(agent_command(f"http://127.0.0.1:{untrusted.server_address[1]}", token, "--once"),
                          env=agent_environment(tmp_path, gpus=1), capture_output=True, text=True, timeout=120)
    assert (done.returncode, words in done.stderr, _Untrusted.puts) == (1, True, []), done.stderr
    assert not (tmp_path / "runs.log").exists()


def test_good_check_runs_on_its_gpu_alone(tmp_path: Path, untrusted: ThreadingHTTPServer) -> None:
    """The control row of the table above: the same check, untouched, runs the helper once, on
    CUDA_VISIBLE_DEVICES=0, and its answer is put."""
    _Untrusted.round = {"checks": [GOOD], "next_round_seconds": 60}
    _Untrusted.puts = []
    token = token_file(tmp_path, "mavo-edge-x")
    done = subprocess.run(agent_command(f"http://127.0.0.1:{untrusted.server_address[1]}", token, "--once"),
                          env=agent_environment(tmp_path, gpus=1), capture_output=True, text=True, timeout=120)
    assert (done.returncode, _Untrusted.puts) == (0, ["/v1/checks/c0"]), done.stderr
    assert (tmp_path / "runs.log").read_text() == f"0 --seed {GOOD['seed']} --units 1000 --json\n"


def test_agent_alone_on_python_3_8(tmp_path: Path, untrusted: ThreadingHTTPServer) -> None:
    """The agent's folder copied out as a package of its own (as the Linux packages carry it, with
    no verifier) runs on the oldest Python it supports."""
    python = os.environ.get("MAVO_PYTHON38", "")  # run.sh's: CPython 3.8 of this machine's pyenv
    assert Path(python).is_file(), "MAVO_PYTHON38 names no CPython 3.8"
    import mavo_edge.agent
    shutil.copytree(Path(mavo_edge.agent.__file__).parent, tmp_path / "alone" / "mavo_edge_agent")
    _Untrusted.round = {"checks": [GOOD], "next_round_seconds": 60}
    _Untrusted.puts = []
    token = token_file(tmp_path, "mavo-edge-x")
    command = agent_command(f"http://127.0.0.1:{untrusted.server_address[1]}", token, "--once")
    done = subprocess.run([str(python), "-m", "mavo_edge_agent", *command[3:]], cwd=tmp_path / "alone",
                          env=agent_environment(tmp_path, gpus=1), capture_output=True, text=True, timeout=120)
    assert (done.returncode, _Untrusted.puts) == (0, ["/v1/checks/c0"]), done.stderr


def test_hung_gpu_is_no_answer(tmp_path: Path, coordinators: List[Coordinator]) -> None:
    """A helper that hangs is ended by timeout(1) before the check's deadline; the agent puts
    timeout's status and the check is recorded no-answer (the machine's own evidence), the other
    GPU's passed; no helper is left running."""
    coordinator = Coordinator(tmp_path, "sqlite:///hang.db", "--units", "1000", "--deadline", "13")
    coordinators.append(coordinator)
    coordinator.start()
    token = token_file(tmp_path, coordinator.enroll("edge-hung"))
    done = subprocess.run(agent_command(coordinator.url, token, "--once"),
                          env=agent_environment(tmp_path, "0", "delay=cudaDeviceSynchronize#1:600000"),
                          capture_output=True, text=True, timeout=120)
    records = [json.loads(line) for line in coordinator.command("records").stdout.splitlines()]
    assert (done.returncode, sorted((r["task"], r["verdict"], r["exit_status"]) for r in records)) == \
        (1, [(0, "no-answer", None), (1, "passed", 0)]), done.stderr
    assert "no answer within 13 s" in done.stderr
    hung = next(r["seed"] for r in records if r["verdict"] == "no-answer")
    assert subprocess.run(["pgrep", "-f", hung], capture_output=True).stdout == b""
