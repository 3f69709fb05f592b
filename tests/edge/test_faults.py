"""Faults: the coordinator killed (SIGKILL) while agents check in, its database stopped for a while,
and two coordinators sharing one PostgreSQL. Whatever happens, every answer a coordinator
acknowledged is in the records, no check is judged twice, and a database that is away gets 503."""

import re
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest
from sqlalchemy import create_engine, text

from conftest import Coordinator, Postgres, agent_command, agent_environment, token_file
from test_protocol import GPUS, helper

_ACKNOWLEDGED = re.compile(r"check ([0-9a-f]{32}): (passed|mismatch|malformed|failed|no-answer|unreached)\b")


def _agents(tmp_path: Path, coordinator: Coordinator, count: int) -> List["subprocess.Popen[str]"]:
    agents = []
    for number in range(count):
        folder = tmp_path / f"agent{number}"
        folder.mkdir()
        token = token_file(folder, coordinator.enroll(f"edge-{number}"))
        agents.append(subprocess.Popen(agent_command(coordinator.url, token),
                                       env=agent_environment(folder, "1" if number == 0 else "none", "flip=4"),
                                       stderr=subprocess.PIPE, text=True))
    return agents


def _stop_agents(agents: List["subprocess.Popen[str]"]) -> str:
    said = ""
    for agent in agents:
        if agent.poll() is None:
            agent.send_signal(signal.SIGTERM)
        said += agent.communicate(timeout=120)[1]
    return said


def _settled(url: str) -> Dict[str, Tuple[str, str]]:
    engine = create_engine(url.replace("postgresql://", "postgresql+psycopg://"))
    with engine.connect() as connection:
        rows = connection.execute(text("SELECT id, state, verdict FROM checks")).all()
    engine.dispose()
    return {row.id: (row.state, row.verdict) for row in rows}


def _nothing_lost(said: str, url: str, coordinator: Coordinator) -> int:
    acknowledged = dict(_ACKNOWLEDGED.findall(said))
    settled = _settled(url)
    assert {check: settled.get(check) for check in acknowledged} == \
        {check: ("judged", verdict) for check, verdict in acknowledged.items()}
    records = coordinator.command("records").stdout.splitlines()
    seeds = [line.split('"seed": "')[1][:64] for line in records]
    assert len(seeds) == len(set(seeds)) == sum(state != "issued" for state, _ in settled.values())
    return len(acknowledged)


# (name, the database)
KILLS = [("sqlite", "sqlite"), ("postgresql", "postgresql")]


@pytest.mark.parametrize("name, database", KILLS, ids=[row[0] for row in KILLS])
def test_sigkill_mid_round(tmp_path: Path, coordinators: List[Coordinator], request: pytest.FixtureRequest,
                           name: str, database: str) -> None:
    url = f"sqlite:///{tmp_path}/kill.db" if database == "sqlite" else \
        request.getfixturevalue("postgres").create("kill")
    options = ("--units", "3000000", "--interval", "1", "--deadline", "60")
    coordinator = Coordinator(tmp_path, url, *options)
    coordinators.append(coordinator)
    coordinator.start()
    agents = _agents(tmp_path, coordinator, 3)
    try:
        time.sleep(4)
        for _ in range(2):  # killed twice, while rounds are asked and answers put
            coordinator.stop(signal.SIGKILL)
            time.sleep(2)
            coordinator.start()
            time.sleep(4)
    finally:
        said = _stop_agents(agents)
    assert "again in" in said  # the agents met the dead coordinator and tried again
    assert _nothing_lost(said, url, coordinator) >= 6


def test_database_stopped(tmp_path: Path, coordinators: List[Coordinator]) -> None:
    database = Postgres(tmp_path / "pg")
    database.start()
    try:
        url = database.create("away")
        coordinator = Coordinator(tmp_path, url, "--units", "1000", "--interval", "1", "--deadline", "60")
        coordinators.append(coordinator)
        coordinator.start()
        token = coordinator.enroll("edge-x")
        agents = _agents(tmp_path, coordinator, 2)
        try:
            time.sleep(3)
            database.stop()
            # Each request is answered, 503 with Retry-After, not left hanging.
            for method, path, body in (("GET", "/metrics", None), ("GET", "/", None), ("POST", "/v1/rounds", GPUS),
                                       ("PUT", "/v1/checks/0123456789abcdef0123456789abcdef",
                                        {"exit_status": 0, "stdout": "", "stderr": ""})):
                status, answer, headers = coordinator.request(method, path, body, token)
                assert (status, headers.get("retry-after")) == (503, "5"), answer
            time.sleep(3)
            database.start()
            time.sleep(5)
        finally:
            said = _stop_agents(agents)
        assert "status 503; again in" in said
        assert _nothing_lost(said, url, coordinator) >= 4
    finally:
        database.stop()


def test_two_coordinators_one_postgresql(tmp_path: Path, coordinators: List[Coordinator], postgres: Postgres) -> None:
    url = postgres.create("two")
    first, second = (Coordinator(tmp_path, url, "--units", "1000", "--interval", "3600") for _ in range(2))
    coordinators.extend([first, second])
    first.start()
    second.start()
    token = first.enroll("edge-both")
    status, issued, _ = first.request("POST", "/v1/rounds", GPUS, token)
    assert status == 201
    assert second.request("POST", "/v1/rounds", GPUS, token)[0] == 429  # the interval is the database's
    one, two = issued["checks"]
    good, wrong = helper(one["seed"], 1000), helper(one["seed"], 1000, "flip=4")
    assert second.request("PUT", f"/v1/checks/{one['id']}", good, token)[:2] == (200, {"verdict": "passed", "detail": ""})
    assert first.request("PUT", f"/v1/checks/{one['id']}", good, token)[:2] == (200, {"verdict": "passed", "detail": ""})
    assert first.request("PUT", f"/v1/checks/{one['id']}", wrong, token)[0] == 409
    # The other check put through both at once, many times: one verdict, one record.
    answer = helper(two["seed"], 1000, "flip=4")
    results: List[Any] = []
    threads = [threading.Thread(target=lambda c=coordinator: results.append(
        c.request("PUT", f"/v1/checks/{two['id']}", answer, token)[:2])) for coordinator in (first, second) * 8]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert {(status, body["verdict"]) for status, body in results} == {(200, "mismatch")}
    records = first.command("records").stdout.splitlines()
    assert sorted(line.count('"verdict": "mismatch"') for line in records) == [0, 1]
