"""The protocol's answers to good and bad input, one row a case, against a real coordinator
(uvicorn) on the SQLite default. Expected statuses and verdicts are the issue's and
docs/fleet.md's; digests come from the stand-in helper, never from the coordinator."""

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import pytest

from conftest import Coordinator, free_port

GPUS = {"gpus": [{"slot": 0, "bus_id": "00000000:01:00.0", "name": "Stand-in GPU"},
                 {"slot": 1, "bus_id": "00000000:02:00.0", "name": "Stand-in GPU"}]}


def helper(seed: str, units: int, scenario: str = "") -> Dict[str, Any]:
    done = subprocess.run([os.environ["MAVO_STANDIN_HELPER"], "--seed", seed, "--units", str(units), "--json"],
                          env=dict(os.environ, CUDA_STANDIN_SCENARIO=scenario), capture_output=True, timeout=120)
    return {"exit_status": done.returncode, "stdout": done.stdout.decode(), "stderr": done.stderr.decode()}


@pytest.fixture(scope="module")
def served(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Coordinator]:
    folder = tmp_path_factory.mktemp("protocol")
    coordinator = Coordinator(folder, "sqlite:///coordinator.db", "--units", "1000", "--interval", "3600",
                              "--deadline", "5")
    try:
        yield coordinator.start()
    finally:
        coordinator.stop()


def machine(served: Coordinator) -> str:
    machine.count = getattr(machine, "count", 0) + 1  # type: ignore[attr-defined]
    return served.enroll(f"m{machine.count}-{time.monotonic_ns()}")  # type: ignore[attr-defined]


def a_round(served: Coordinator, token: str) -> Dict[str, Any]:
    status, body, _ = served.request("POST", "/v1/rounds", GPUS, token)
    assert status == 201, body
    return body  # type: ignore[no-any-return]


# (name, what is sent, the status, words of the answer's detail)
ROUNDS = [
    ("no token", {"token": None}, 401, "unknown or revoked token"),
    ("unknown token", {"token": "mavo-edge-nobody"}, 401, "unknown or revoked token"),
    ("malformed JSON", {"raw": b'{"gpus": ['}, 400, "malformed JSON"),
    ("not an object", {"raw": b"[]"}, 400, ""),
    ("slot as a string", {"body": {"gpus": [{"slot": "0", "bus_id": "x", "name": "y"}]}}, 400, "slot"),
    ("slot as true", {"body": {"gpus": [{"slot": True, "bus_id": "x", "name": "y"}]}}, 400, "slot"),
    ("negative slot", {"body": {"gpus": [{"slot": -1, "bus_id": "x", "name": "y"}]}}, 400, "slot"),
    ("slot twice", {"body": {"gpus": [{"slot": 0, "bus_id": "x", "name": "y"}] * 2}}, 400, "twice"),
    ("unknown key", {"body": {"gpus": [], "extra": 1}}, 400, "extra"),
    ("NUL in a name", {"body": {"gpus": [{"slot": 0, "bus_id": "x", "name": "a\u0000b"}]}}, 400, "NUL"),
    ("lone surrogate", {"raw": b'{"gpus": [{"slot": 0, "bus_id": "x", "name": "\\udc80"}]}'}, 400, "name"),
    ("too many GPUs", {"body": {"gpus": [{"slot": i, "bus_id": "x", "name": "y"} for i in range(65)]}}, 400, "gpus"),
    ("body over the limit", {"raw": b" " * (256 * 1024 + 1)}, 413, "over 262144 bytes"),
]


@pytest.mark.parametrize("name, sent, status, words", ROUNDS, ids=[row[0] for row in ROUNDS])
def test_round_refused(served: Coordinator, name: str, sent: Dict[str, Any], status: int, words: str) -> None:
    token = sent.get("token", machine(served))
    got, body, _ = served.request("POST", "/v1/rounds", sent.get("body"), token, raw=sent.get("raw"))
    assert (got, words in body["detail"], "\n" in body["detail"]) == (status, True, False)


def test_revoked_token_is_an_unknown_one(served: Coordinator) -> None:
    name = f"revoked-{time.monotonic_ns()}"
    token = served.enroll(name)
    served.command("revoke", name)
    assert served.request("POST", "/v1/rounds", GPUS, token)[:2] == \
        served.request("POST", "/v1/rounds", GPUS, "mavo-edge-never-enrolled")[:2] == \
        (401, {"detail": "unknown or revoked token"})


def test_body_over_the_limit_is_refused_before_it_is_sent_whole(served: Coordinator) -> None:
    """Content-Length over the limit: 413 arrives while the client has sent only the headers."""
    with socket.create_connection(("127.0.0.1", served.port), timeout=30) as connection:
        connection.sendall(b"PUT /v1/checks/x HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           b"Content-Length: 100000000\r\n\r\n")
        assert connection.recv(4096).split(b"\r\n")[0] == b"HTTP/1.1 413 Request Entity Too Large"


def test_round_then_answers(served: Coordinator) -> None:
    token = machine(served)
    issued = a_round(served, token)
    checks = {check["slot"]: check for check in issued["checks"]}
    assert sorted(checks) == [0, 1] and issued["next_round_seconds"] == 3600
    assert all(len(check["seed"]) == 64 and int(check["seed"], 16) >= 0 and check["units"] == 1000
               for check in checks.values()) and checks[0]["seed"] != checks[1]["seed"]
    status, body, headers = served.request("POST", "/v1/rounds", GPUS, token)  # again, before the interval
    assert (status, 3500 <= int(headers["retry-after"]) <= 3600) == (429, True)
    good = helper(checks[0]["seed"], 1000)
    wrong = helper(checks[1]["seed"], 1000, "flip=4")
    assert served.request("PUT", f"/v1/checks/{checks[0]['id']}", good, token)[:2] == \
        (200, {"verdict": "passed", "detail": ""})
    status, verdict, _ = served.request("PUT", f"/v1/checks/{checks[1]['id']}", wrong, token)
    assert (status, verdict["verdict"], verdict["detail"].startswith("xor_value: expected")) == (200, "mismatch", True)
    # The same body again: the same answer; another body: 409.
    assert served.request("PUT", f"/v1/checks/{checks[1]['id']}", wrong, token)[:2] == (200, verdict)
    assert served.request("PUT", f"/v1/checks/{checks[1]['id']}", good, token)[0] == 409
    # Another machine's check is as if it did not exist.
    stranger = machine(served)
    assert served.request("PUT", f"/v1/checks/{checks[0]['id']}", good, stranger)[:2] == \
        served.request("PUT", "/v1/checks/0123456789abcdef0123456789abcdef", good, stranger)[:2] == \
        (404, {"detail": "no such check"})


# (name, the answer put, the verdict, words of its detail)
ANSWERS = [
    ("right digests", lambda seed: helper(seed, 1000), "passed", ""),
    ("wrong digest", lambda seed: helper(seed, 1000, "flip=4"), "mismatch", "xor_value: expected"),
    ("another seed's report", lambda seed: helper("f" * 64, 1000), "mismatch", "xor_value"),
    ("another unit count", lambda seed: helper(seed, 999), "mismatch", "units: expected 1000, found 999"),
    ("not a report", lambda seed: {"exit_status": 0, "stdout": "hello\n", "stderr": ""}, "malformed",
     "malformed report"),
    ("a CUDA failure", lambda seed: helper(seed, 1000, "fail=cudaMalloc#1:2"), "failed", "cudaMalloc"),
    ("timeout's status", lambda seed: {"exit_status": 124, "stdout": "", "stderr": ""}, "no-answer", "no answer"),
    ("no helper", lambda seed: {"exit_status": 127, "stdout": "", "stderr": "timeout: failed to run"},
     "unreached", "could not be run (status 127"),
]


@pytest.mark.parametrize("name, answer, verdict, words", ANSWERS, ids=[row[0] for row in ANSWERS])
def test_verdicts(served: Coordinator, name: str, answer: Any, verdict: str, words: str) -> None:
    token = machine(served)
    check = a_round(served, token)["checks"][0]
    status, body, _ = served.request("PUT", f"/v1/checks/{check['id']}", answer(check["seed"]), token)
    assert (status, body["verdict"], words in body["detail"]) == (200, verdict, True)


# (name, the answer put, words of the 400's detail)
BAD_ANSWERS = [
    ("status as a string", {"exit_status": "0", "stdout": "", "stderr": ""}, "exit_status"),
    ("status over 255", {"exit_status": 256, "stdout": "", "stderr": ""}, "exit_status"),
    ("no stdout", {"exit_status": 0, "stderr": ""}, "stdout"),
    ("stderr over 4096 bytes", {"exit_status": 1, "stdout": "", "stderr": "\u00e9" * 2049}, "stderr"),
    ("NUL in stdout", {"exit_status": 0, "stdout": "\u0000", "stderr": ""}, "NUL"),
]


@pytest.mark.parametrize("name, answer, words", BAD_ANSWERS, ids=[row[0] for row in BAD_ANSWERS])
def test_bad_answers(served: Coordinator, name: str, answer: Dict[str, Any], words: str) -> None:
    token = machine(served)
    check = a_round(served, token)["checks"][0]
    status, body, _ = served.request("PUT", f"/v1/checks/{check['id']}", answer, token)
    assert (status, words in body["detail"]) == (400, True)
    # The check is still open: a good answer is judged.
    assert served.request("PUT", f"/v1/checks/{check['id']}", helper(check["seed"], 1000), token)[1]["verdict"] == \
        "passed"


def test_late_answer_is_gone_and_unreached(served: Coordinator) -> None:
    token = machine(served)
    check = a_round(served, token)["checks"][0]
    answer = helper(check["seed"], 1000)
    time.sleep(6)  # the coordinator's --deadline is 5 s
    assert served.request("PUT", f"/v1/checks/{check['id']}", answer, token)[0] == 410
    assert served.request("PUT", f"/v1/checks/{check['id']}", answer, token)[0] == 410
    records = [json.loads(line) for line in served.command("records").stdout.splitlines()]
    mine = [record for record in records if record["seed"] == check["seed"]]
    assert [(record["verdict"], record["engine"]) for record in mine] == [("unreached", "agent")]


def test_names_are_data(served: Coordinator) -> None:
    """SQL in a machine's name, HTML and terminal escapes in it and in a GPU's: kept as given,
    escaped where shown."""
    name = "x'); DROP TABLE machines; --\x1b[31m"
    token = served.enroll("plain-" + str(time.monotonic_ns()))
    refused = served.command("enroll", name, check=False)  # a control character: a usage error, shown escaped
    assert (refused.returncode, "\x1b" in refused.stderr, "\\x1b" in refused.stderr) == (2, False, True)
    sql = "x'); DROP TABLE machines; --"
    sql_token = served.enroll(sql)
    gpus = {"gpus": [{"slot": 0, "bus_id": "b", "name": "<script>alert(1)</script>\x1b[2J"}]}
    status, issued, _ = served.request("POST", "/v1/rounds", gpus, sql_token)
    assert status == 201 and served.request("POST", "/v1/rounds", GPUS, token)[0] == 201
    check = issued["checks"][0]
    served.request("PUT", f"/v1/checks/{check['id']}", helper(check["seed"], 1000, "name=" + "<script>x".encode().hex()),
                   sql_token)
    records = served.command("records").stdout
    assert "\x1b" not in records and [json.loads(line)["machine"] for line in records.splitlines()].count(sql) == 1
    page = served.request("GET", "/")[1]
    assert ("<script>" in page, "&lt;script&gt;x" in page, "x&#x27;); DROP TABLE" in page) == (False, True, True)


def test_gpu_changed_in_metrics(tmp_path: Path, coordinators: List[Coordinator]) -> None:
    """A slot whose report names another GPU than before: /metrics shows the change as
    mavo-edge-fleet metrics does for the same records (all of them), and the status page shows the
    new GPU."""
    coordinator = Coordinator(tmp_path, "sqlite:///changed.db", "--units", "1000", "--interval", "1")
    coordinators.append(coordinator)
    coordinator.start()
    token = coordinator.enroll("swapped")
    for bus_id in ("0000:01:00.0", "0000:01:00.0", "0000:41:00.0", "0000:41:00.0"):
        time.sleep(1.1)  # the interval
        check = a_round(coordinator, token)["checks"][0]
        answer = helper(check["seed"], 1000, "bus_id=" + bus_id.encode().hex())
        assert coordinator.request("PUT", f"/v1/checks/{check['id']}", answer, token)[1]["verdict"] == "passed"
    records = coordinator.command("records").stdout
    fleet = subprocess.run([sys.executable, "-m", "mavo_edge.fleet", "metrics", "-"], input=records,
                           capture_output=True, text=True, check=True).stdout
    served = coordinator.request("GET", "/metrics")[1]
    changed = [line for line in served.splitlines() if line.startswith("mavo_edge_gpu_changed_timestamp_seconds{")]
    assert len(changed) == 1 and 'bus_id="0000:41:00.0"' in changed[0] and 'previous_bus_id="0000:01:00.0"' in changed[0]
    assert sorted(served.splitlines()) == sorted(fleet.splitlines())
    page = coordinator.request("GET", "/")[1]
    assert "0000:41:00.0" in page and "0000:01:00.0" not in page


# (name, the command's arguments after its name, its exit status, words on standard error)
COMMANDS = [
    ("enroll a name twice", ["enroll", "twice"], 1, "twice is enrolled already"),
    ("revoke an unknown name", ["revoke", "nobody-at-all"], 1, "no machine named nobody-at-all"),
    ("enroll an empty name", ["enroll", ""], 2, "NAME must be 1 to 253 printable characters"),
    ("enroll a name with a line feed", ["enroll", "a\nb"], 2, "'a\\\\nb'"),
    ("records since no time", ["records", "--since", "yesterday"], 2, "--since must be an RFC 3339 time"),
    ("serve with a certificate and no key", ["serve", "--tls-cert", "x.pem"], 2, "--tls-cert and --tls-key go together"),
    ("serve on no port", ["serve", "--listen", "127.0.0.1"], 2, "--listen must be HOST:PORT"),
    ("serve a deadline of 0", ["serve", "--deadline", "0"], 2, "--deadline must be a whole number from 5"),
    ("another kind of database", ["records", "--database", "mysql://x/y"], 1, "--database must be sqlite:///FILE"),
]


@pytest.mark.parametrize("name, arguments, status, words", COMMANDS, ids=[row[0] for row in COMMANDS])
def test_commands(served: Coordinator, name: str, arguments: List[str], status: int, words: str) -> None:
    if name == "enroll a name twice":
        served.enroll("twice")
    done = served.command(*arguments, check=False)
    assert (done.returncode, words in done.stderr, done.stdout) == (status, True, ""), done.stderr
