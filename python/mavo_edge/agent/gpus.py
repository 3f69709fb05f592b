"""This machine's side of a check: its GPUs as nvidia-smi lists them, and the helper run on one of
them, each under a time limit."""

import os
import subprocess
from typing import List, NamedTuple

#: Seconds nvidia-smi has to list the GPUs.
LIST_SECONDS = 10
#: Seconds that timeout(1) waits after its signal before it kills the helper.
KILL_AFTER = 5
TIMED_OUT = 124


class Gpu(NamedTuple):
    slot: int
    bus_id: str
    name: str


class Run(NamedTuple):
    exit_status: int
    stdout: bytes
    stderr: bytes


class ListError(Exception):
    """nvidia-smi failed, hung or said something that is not a GPU list."""


def list_gpus() -> List[Gpu]:
    command = ["nvidia-smi", "--query-gpu=index,pci.bus_id,name", "--format=csv,noheader"]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIST_SECONDS)
    except subprocess.TimeoutExpired:
        raise ListError(f"nvidia-smi: no answer within {LIST_SECONDS} s") from None
    except OSError as error:
        raise ListError(f"nvidia-smi: {error.strerror or error}") from None
    if done.returncode != 0:
        said = done.stderr.decode("utf-8", "replace").strip().splitlines() or ["nothing said"]
        raise ListError(f"nvidia-smi: {said[-1]} (status {done.returncode})")
    gpus = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        if not line.strip():
            continue
        index, _, rest = line.partition(",")
        bus_id, _, name = rest.partition(",")
        if not index.strip().isdigit() or not name:
            raise ListError(f"nvidia-smi: not a GPU line: {line[:80]!r}")
        gpus.append(Gpu(int(index), bus_id.strip(), name.strip()))
    return gpus


def run_helper(helper: str, slot: int, seed: str, units: int, limit: int) -> Run:
    """The helper on GPU `slot` alone (CUDA_VISIBLE_DEVICES, PCI bus order), under timeout(1):
    status 124 when it outlived `limit` seconds."""
    environment = dict(os.environ, CUDA_VISIBLE_DEVICES=str(slot), CUDA_DEVICE_ORDER="PCI_BUS_ID")
    command = ["timeout", "-k", str(KILL_AFTER), str(limit), helper, "--seed", seed, "--units", str(units), "--json"]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                              timeout=limit + KILL_AFTER + 10)
    except subprocess.TimeoutExpired as expired:  # timeout(1) itself hung: the same, to the coordinator
        return Run(TIMED_OUT, expired.stdout or b"", expired.stderr or b"")
    except OSError as error:
        return Run(127, b"", f"timeout: {error.strerror or error}\n".encode())
    status = done.returncode if done.returncode >= 0 else 128 - done.returncode
    return Run(min(status, 255), done.stdout, done.stderr)
