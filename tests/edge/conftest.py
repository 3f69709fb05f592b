"""Real parts for the edge tables: coordinators served by uvicorn, Debian's PostgreSQL, a CA of
the test's own and agents as processes, each on ports and in folders of its own, each stopped by
pid, also when a test fails. The stand-in helper is MAVO_STANDIN_HELPER's."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

import pytest

HERE = Path(__file__).resolve().parent
TOOLS = HERE / "tools"
POSTGRES_BIN = Path("/usr/lib/postgresql/15/bin")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def stop(process: "subprocess.Popen[Any]", sig: int = signal.SIGTERM) -> None:
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Coordinator:
    """One `mavo-edge-coordinator serve` process."""

    def __init__(self, folder: Path, database: str, *options: str, port: Optional[int] = None,
                 scheme: str = "http", ca: Optional[str] = None):
        self.folder, self.database, self.options = folder, database, list(options)
        self.port, self.scheme, self.ca = port or free_port(), scheme, ca
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self.log = folder / f"coordinator-{self.port}.log"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{'localhost' if self.scheme == 'https' else '127.0.0.1'}:{self.port}"

    def command(self, *arguments: str, check: bool = True) -> "subprocess.CompletedProcess[str]":
        name, rest = arguments[0], arguments[1:]
        return subprocess.run([sys.executable, "-m", "mavo_edge.coordinator", name, "--database", self.database,
                               *rest], cwd=self.folder, capture_output=True, text=True, check=check, timeout=120)

    def enroll(self, name: str) -> str:
        return self.command("enroll", name).stdout.strip()

    def start(self) -> "Coordinator":
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "mavo_edge.coordinator", "serve", "--database", self.database, "--listen",
                 f"127.0.0.1:{self.port}", *self.options], cwd=self.folder, stdout=log, stderr=log)
        for _ in range(300):
            assert self.process.poll() is None, self.log.read_text()
            try:
                self.request("GET", "/openapi.json")
                return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError(f"the coordinator did not start: {self.log.read_text()}")

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.process is not None:
            stop(self.process, sig)

    def request(self, method: str, path: str, body: Any = None, token: Optional[str] = None,
                raw: Optional[bytes] = None, headers: Optional[Dict[str, str]] = None
                ) -> Tuple[int, Any, Dict[str, str]]:
        import ssl
        data = raw if raw is not None else None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method, headers=headers or {})
        if data is not None and "Content-Type" not in (headers or {}):
            request.add_header("Content-Type", "application/json")
        if token is not None:
            request.add_header("Authorization", f"Bearer {token}")
        context = ssl.create_default_context(cafile=self.ca) if self.scheme == "https" else None
        try:
            response = urllib.request.urlopen(request, timeout=60, context=context)
        except urllib.error.HTTPError as error:
            response = error
        with response:
            text = response.read()
            kind = response.headers.get("Content-Type", "")
            parsed = json.loads(text) if kind.startswith("application/json") else text.decode()
            return response.status, parsed, dict(response.headers)


@pytest.fixture
def coordinators(tmp_path: Path) -> Iterator[List[Coordinator]]:
    """Coordinators a test starts (append them): all stopped by pid at its end."""
    started: List[Coordinator] = []
    yield started
    for coordinator in started:
        coordinator.stop(signal.SIGKILL)


def agent_environment(folder: Path, faulty_gpu: str = "none", fault: str = "", gpus: int = 2) -> Dict[str, str]:
    return dict(os.environ, PATH=f"{TOOLS}:{os.environ['PATH']}", MAVO_EDGE_GPUS=str(gpus),
                MAVO_EDGE_FAULTY_GPU=faulty_gpu, MAVO_EDGE_FAULT=fault, MAVO_EDGE_RUNS=str(folder / "runs.log"))


def token_file(folder: Path, token: str, name: str = "token") -> Path:
    path = folder / name
    path.write_text(token + "\n")
    path.chmod(0o600)
    return path


def agent_command(url: str, token: Path, *more: str) -> List[str]:
    return [sys.executable, "-m", "mavo_edge.agent", "--coordinator", url, "--token-file", str(token),
            "--helper", str(TOOLS / "helper"), *more]


class Postgres:
    """A PostgreSQL cluster of the test's own (initdb into a temp folder, run as the postgres user),
    listening on loopback on a free port; started and stopped by pid."""

    def __init__(self, folder: Path):
        self.folder, self.port = folder, free_port()
        self.data = folder / "data"
        self.process: Optional["subprocess.Popen[bytes]"] = None
        folder.mkdir(parents=True, exist_ok=True)
        shutil.chown(folder, "postgres", "postgres")
        for parent in folder.parents:  # the postgres user must reach its folder
            if parent == Path("/"):
                break
            parent.chmod(parent.stat().st_mode | 0o005)
        made = subprocess.run([str(POSTGRES_BIN / "initdb"), "-D", str(self.data), "-U", "postgres", "--auth=trust",
                               "-E", "UTF8", "--locale=C.UTF-8"], user="postgres", group="postgres", extra_groups=[], cwd=folder, capture_output=True,
                              text=True)
        assert made.returncode == 0, made.stderr

    def url(self, database: str = "postgres") -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def start(self) -> None:
        log = open(self.folder / "postgres.log", "ab")
        self.process = subprocess.Popen(
            [str(POSTGRES_BIN / "postgres"), "-D", str(self.data), "-p", str(self.port), "-k", str(self.folder),
             "-c", "listen_addresses=127.0.0.1", "-c", "max_connections=200", "-c", "fsync=on"],
            user="postgres", group="postgres", extra_groups=[], stdout=log, stderr=log)
        for _ in range(300):
            ready = subprocess.run([str(POSTGRES_BIN / "pg_isready"), "-h", "127.0.0.1", "-p", str(self.port)],
                                   capture_output=True)
            if ready.returncode == 0:
                return
            time.sleep(0.1)
        raise AssertionError((self.folder / "postgres.log").read_text())

    def create(self, name: str) -> str:
        subprocess.run([str(POSTGRES_BIN / "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                        name], check=True, capture_output=True)
        return self.url(name)

    def stop(self) -> None:
        if self.process is not None:
            stop(self.process, signal.SIGINT)  # fast shutdown


@pytest.fixture(scope="session")
def postgres(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Postgres]:
    folder = tmp_path_factory.mktemp("postgres")
    server = Postgres(folder / "cluster")
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def tls(tmp_path_factory: pytest.TempPathFactory) -> Dict[str, str]:
    """A CA made here, a certificate it signed for localhost and 127.0.0.1, and another CA."""
    folder = tmp_path_factory.mktemp("tls")

    def openssl(*arguments: str) -> None:
        subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)

    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN=mavo test {ca}")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost")
    (folder / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return {name: str(folder / file) for name, file in
            (("ca", "ca.pem"), ("other_ca", "other-ca.pem"), ("cert", "server.pem"), ("key", "server.key"))}
