"""The agent's .deb and .rpm: lintian and rpmlint find nothing unanswered, each holds the files
an operator's install needs (the same in both, but where systemd looks for units), the config
file is kept across upgrades, and the agent as the .deb lays it out runs a round on CPython 3.8."""

import os
import subprocess
from pathlib import Path
from typing import Iterator, List

import pytest

from conftest import agent_environment, token_file
from test_agents import GOOD, _Untrusted, untrusted  # noqa: F401 (the fixture)

ROOT = Path(__file__).resolve().parents[2]
MODULES = ["__init__.py", "__main__.py", "checkin.py", "cli.py", "client.py", "config.py", "gpus.py"]
COMMON = ["/etc/mavo-edge/agent.conf", "/usr/bin/mavo-edge-agent", "/usr/share/man/man1/mavo-edge-agent.1.gz"] + \
    [f"/usr/share/mavo-edge-agent/mavo_edge_agent/{module}" for module in MODULES]
# (package, the files it holds besides COMMON)
CONTENTS = [
    ("deb", ["/lib/systemd/system/mavo-edge-agent.service", "/usr/share/doc/mavo-edge-agent/changelog.gz",
             "/usr/share/doc/mavo-edge-agent/copyright"]),
    ("rpm", ["/usr/lib/systemd/system/mavo-edge-agent.service", "/usr/share/doc/mavo-edge-agent/LICENSE"]),
]


@pytest.fixture(scope="module")
def packages(tmp_path_factory: pytest.TempPathFactory) -> Iterator[List[Path]]:
    out = tmp_path_factory.mktemp("agent-packages")
    made = subprocess.run([str(ROOT / "packaging/agent/build_agent_packages.sh"), str(out)], capture_output=True,
                          text=True, check=True, timeout=300)
    yield [Path(line) for line in made.stdout.split()]


def files(package: Path) -> List[str]:
    if package.suffix == ".deb":
        listed = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(package)], capture_output=True, check=True).stdout
        names = subprocess.run(["tar", "-t", "--exclude=*/"], input=listed, capture_output=True, check=True)
        return sorted(name.decode()[1:] for name in names.stdout.split() if not name.endswith(b"/"))
    listed = subprocess.run(["rpm", "-qpl", str(package)], capture_output=True, text=True, check=True).stdout
    return sorted(name for name in listed.split() if not name.endswith("mavo_edge_agent") and
                  name not in ("/etc/mavo-edge", "/usr/share/mavo-edge-agent"))


@pytest.mark.parametrize("kind, own", CONTENTS, ids=[row[0] for row in CONTENTS])
def test_contents_and_checkers(packages: List[Path], kind: str, own: List[str]) -> None:
    package = next(path for path in packages if path.suffix == f".{kind}")
    assert files(package) == sorted(COMMON + own)
    if kind == "deb":
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", str(package)], capture_output=True,
                                 text=True)
        conffiles = subprocess.run(["dpkg-deb", "-I", str(package), "conffiles"], capture_output=True, text=True)
        assert conffiles.stdout == "/etc/mavo-edge/agent.conf\n"
    else:
        checked = subprocess.run(["rpmlint", "--strict", "-c", str(ROOT / "packaging/rpmlint.toml"), str(package)],
                                 capture_output=True, text=True)
        config = subprocess.run(["rpm", "-qpc", str(package)], capture_output=True, text=True)
        assert config.stdout == "/etc/mavo-edge/agent.conf\n"
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_installed_agent_runs_a_round(packages: List[Path], tmp_path: Path,
                                      untrusted: "object") -> None:  # noqa: F811
    deb = next(path for path in packages if path.suffix == ".deb")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "root")], check=True)
    script = (tmp_path / "root/usr/bin/mavo-edge-agent").read_text()
    assert script.startswith("#!/usr/bin/python3\n") and '"/usr/share/mavo-edge-agent"' in script
    _Untrusted.round = {"checks": [GOOD], "next_round_seconds": 60}
    _Untrusted.puts = []
    token = token_file(tmp_path, "mavo-edge-x")
    config = tmp_path / "agent.conf"
    config.write_text((tmp_path / "root/etc/mavo-edge/agent.conf").read_text()
                      .replace("https://coordinator.example:8443",
                               f"http://127.0.0.1:{untrusted.server_address[1]}")  # type: ignore[attr-defined]
                      .replace("/etc/mavo-edge/token", str(token))
                      .replace("/usr/bin/mavo-edge-gpu-helper", str(Path(__file__).parent / "tools/helper")))
    python = os.environ["MAVO_PYTHON38"]
    done = subprocess.run([python, "-c", script.replace("/usr/share/mavo-edge-agent",
                                                          str(tmp_path / "root/usr/share/mavo-edge-agent")),
                           "--config", str(config), "--once"], env=agent_environment(tmp_path, gpus=1),
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, _Untrusted.puts) == (0, ["/v1/checks/c0"]), done.stderr
