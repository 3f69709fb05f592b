"""The verdict of one check of one GPU, the same for every engine: what the helper's status, its
standard error and its report show, and whether that is the machine's own evidence."""

from typing import Any, Dict, Optional

from . import Digests, MalformedReport, ReportMismatch, check_report
from .records import Record, now
from .text import last_line

#: The verdicts that are the machine's own evidence against its GPU: the only ones that drain it.
EVIDENCE = ("mismatch", "malformed", "failed", "no-answer")
STDERR_BYTES = 4096
#: timeout(1)'s status when it ended the helper at its limit.
TIMED_OUT = 124
#: The statuses of a helper (or of timeout) killed by SIGKILL or SIGTERM: timeout's own SIGKILL
#: after its grace, or the engine ending the job (srun's step cancelled, the job's time limit).
#: Only the time the helper had tells them apart.
KILLED = (137, 143)
#: The shell's and timeout(1)'s statuses for a program that could not be run at all: a wrong path,
#: a missing package, no execute right. The setup's fault, never the GPU's.
NOT_RUN = {126: "cannot be executed", 127: "not found"}


def unchecked(engine: str, machine: str, verdict: str, detail: str) -> Record:
    """The record of a machine whose GPUs were not checked (skipped, unreachable...)."""
    return Record(engine, machine, None, None, None, None, now(), None, "", verdict, detail, None)


def unreached(engine: str, machine: str, task: int, seed: str, units: int, issued: Optional[str],
              detail: str) -> Record:
    """The record of a GPU whose check did not run, or whose answer was lost, for a reason of the
    engine's or the coordinator's: no evidence against the machine."""
    return Record(engine, machine, task, seed, units, issued, now(), None, "", "unreached", detail, None)


def judge(engine: str, machine: str, task: int, seed: str, units: int, issued: Optional[str], timeout: int,
          exit_status: int, stdout: bytes, stderr: bytes, expected: Optional[Digests] = None,
          answered: Optional[str] = None, seconds: Optional[float] = None) -> Record:
    """The record of one helper run that ended with exit_status: its report checked against the seed
    and units (or the expected digests for them) when it is 0, its failure line (stderr's last)
    otherwise, no-answer when timeout(1) ended it, unreached when the helper could not be run. A
    helper killed within `seconds` (at most the time it can have run) shorter than its limit was
    ended by the engine: unreached. answered: when the answer came (default: now)."""
    said = last_line(stderr)

    def record(verdict: str, detail: str, report: Optional[Dict[str, Any]] = None,
               status: Optional[int] = None) -> Record:
        return Record(engine, machine, task, seed, units, issued, answered or now(), status,
                      stderr[:STDERR_BYTES].decode("utf-8", "replace"), verdict, detail, report)

    if exit_status in NOT_RUN:
        return record("unreached", f"the helper could not be run (status {exit_status}: {NOT_RUN[exit_status]})"
                      f"{': ' + said if said else ''}", status=exit_status)
    if exit_status in KILLED and seconds is not None and seconds < timeout:
        return record("unreached", f"ended by SIG{'KILL' if exit_status == 137 else 'TERM'} after {seconds:.0f} s, "
                      f"before its limit: the job was ended", status=exit_status)
    if exit_status == TIMED_OUT or exit_status in KILLED:
        return record("no-answer", f"no answer within {timeout} s")
    if exit_status != 0:
        return record("failed", said or f"exit status {exit_status}, nothing said", status=exit_status)
    try:
        return record("passed", "", check_report(stdout, seed, units, expected=expected).__dict__, 0)
    except ReportMismatch as mismatch:
        return record("mismatch", str(mismatch).replace("\n", "; "), mismatch.report.__dict__, 0)
    except MalformedReport as malformed:
        return record("malformed", str(malformed), status=0)

