"""Schemathesis against the coordinator's own /openapi.json, with a machine's token: no 5xx, every
status and body as documented, over its coverage, fuzzing and stateful phases. Left out: the check
that every request the schema allows is accepted, as the schema cannot say that a round lists each
slot once, nor that numbers are JSON integers (168.0 is refused as a wrong type): both get the
documented 400. A body over the limit is refused by its size (413, documented) before its
fields are read, so 413 counts as a rejection of invalid data."""

import subprocess
import sys
from pathlib import Path
from typing import List

from conftest import Coordinator


def test_schemathesis(tmp_path: Path, coordinators: List[Coordinator]) -> None:
    coordinator = Coordinator(tmp_path, "sqlite:///openapi.db", "--units", "1000", "--interval", "1")
    coordinators.append(coordinator)
    coordinator.start()
    token = coordinator.enroll("fuzzed")
    (tmp_path / "schemathesis.toml").write_text(
        '[checks.negative_data_rejection]\nexpected-statuses = ["400", "401", "404", "409", "410", "413", "429"]\n')
    run = subprocess.run([str(Path(sys.executable).with_name("schemathesis")), "run", coordinator.url + "/openapi.json",
                          "-H", f"Authorization: Bearer {token}", "--checks", "all",
                          "--exclude-checks", "positive_data_acceptance", "--max-examples", "60",
                          "--request-timeout", "30", "--seed", "44"],
                         capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert run.returncode == 0, run.stdout[:8000]
    assert "✅ Fuzzing" in run.stdout and "✅ Stateful" in run.stdout
