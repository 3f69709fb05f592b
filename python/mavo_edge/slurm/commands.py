"""Slurm's client commands as this program runs them: with an environment of named variables only
(so a caller's SLURM_*, SINFO_*, SQUEUE_*, SCANCEL_* or SRUN_* options never change what they do),
under a time limit, either waited for or polled beside the loop that watches the sruns."""

import os
import subprocess
import time
from typing import Dict, List, Optional

#: The caller's variables that Slurm's commands get: where the cluster and its credentials are,
#: the user, the locale. Everything else, Slurm's own option variables above all, stays out.
PASSED = ("PATH", "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR", "SLURM_CONF", "KRB5CCNAME")


class SlurmError(Exception):
    """A Slurm command failed; the message is its own, or says what to do."""


def client_environment() -> Dict[str, str]:
    return {name: value for name, value in os.environ.items() if name in PASSED or name.startswith("LC_")}


def missing(command: str) -> SlurmError:
    return SlurmError(f"{command}: command not found: Slurm's client commands (sinfo, squeue, srun, scontrol, "
                      f"scancel) must be on PATH")


def failure(command: str, status: int, stdout: str, stderr: str) -> SlurmError:
    said = [line for line in (stderr or stdout).split("\n") if line.strip()] or [f"status {status}"]
    return SlurmError(f"{command}: {said[-1].strip()}")


def slurm(*command: str, timeout: float = 120) -> str:
    """What the command printed; SlurmError when it failed, could not be run or outlived timeout."""
    try:
        ran = subprocess.run(command, capture_output=True, timeout=timeout, env=client_environment(),
                             stdin=subprocess.DEVNULL)
    except FileNotFoundError:
        raise missing(command[0]) from None
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SlurmError(f"{command[0]}: {error}") from None
    # Decoded here, not by text mode, whose universal newlines would take a CR in a node's words for a line end.
    stdout, stderr = (stream.decode("utf-8", "replace") for stream in (ran.stdout, ran.stderr))
    if ran.returncode != 0:
        raise failure(command[0], ran.returncode, stdout, stderr)
    return stdout


class Background:
    """A Slurm command running beside the loop: polled, never waited for; killed at its limit."""

    def __init__(self, command: List[str], timeout: float = 30):
        self.command, self.deadline = command, time.monotonic() + timeout
        self.result: Optional[str] = None
        self.error: Optional[SlurmError] = None
        try:
            self.process: Optional["subprocess.Popen[bytes]"] = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=client_environment(), start_new_session=True)
        except OSError:
            self.process, self.error = None, missing(command[0])

    def done(self) -> bool:
        """Whether it ended (or was ended at its limit); then result or error holds what it gave."""
        if self.process is None:
            return True
        if self.process.poll() is None:
            if time.monotonic() < self.deadline:
                return False
            self.process.kill()
        stdout, stderr = (stream.decode("utf-8", "replace") for stream in self.process.communicate())
        status, self.process = self.process.returncode, None
        if status == 0:
            self.result = stdout
        else:
            self.error = failure(self.command[0], status, stdout, stderr or "no answer within its limit")
        return True

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
