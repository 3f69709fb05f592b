"""One round: list the GPUs, ask for the round, run the helper once per GPU (side by side, each on
its own GPU) and put each answer as soon as it is known. What the coordinator sends is untrusted:
a check whose id, slot, seed, units or deadline is not what it must be runs nothing."""

import re
import sys
import threading
import time
from datetime import datetime
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Set, Tuple

from .client import Client
from .gpus import Gpu, ListError, list_gpus, run_helper

MAX_UNITS = 100000000
STDERR_BYTES = 4096
#: Seconds of a check's deadline kept for its answer to reach the coordinator.
MARGIN = 10
#: Seconds past a deadline that an answer is still tried (the coordinator then says 410 itself).
LATE = 60
#: The longest any helper may run, whatever the deadline.
LONGEST = 86400
_SEED = re.compile(r"[0-9a-fA-F]{64}\Z")
_ID = re.compile(r"[A-Za-z0-9_-]{1,64}\Z")


class Check(NamedTuple):
    id: str
    slot: int
    seed: str
    units: int
    deadline: float  # on this machine's clock


def _shown(text: str) -> str:
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def _deadline(text: Any, offset: float) -> Optional[float]:
    if not isinstance(text, str) or not text[:4].isdigit():
        return None
    try:
        moment = datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return None if moment.tzinfo is None else moment.timestamp() - offset


def untrusted_checks(body: Any, slots: Set[int], offset: float) -> Tuple[List[Check], List[str]]:
    """The checks of a round's answer that may run, and why each other may not."""
    given = body.get("checks") if isinstance(body, dict) else None
    if not isinstance(given, list):
        return [], ["the round's answer holds no list of checks"]
    checks: List[Check] = []
    problems: List[str] = []
    for item in given:
        item = item if isinstance(item, dict) else {}
        ident, slot, seed, units = item.get("id"), item.get("slot"), item.get("seed"), item.get("units")
        deadline = _deadline(item.get("deadline"), offset)
        why = ("its id is not 1 to 64 letters, digits, - or _" if not isinstance(ident, str) or not _ID.match(ident)
               else "its slot is not a GPU listed" if type(slot) is not int or slot not in slots
               else "its slot is given twice" if any(check.slot == slot for check in checks)
               else "its seed is not 64 hex digits" if not isinstance(seed, str) or not _SEED.match(seed)
               else f"its units are not 1 to {MAX_UNITS}" if type(units) is not int or not 1 <= units <= MAX_UNITS
               else "its deadline is not an RFC 3339 time" if deadline is None else "")
        if why:
            problems.append(f"a check refused, nothing run: {why}: {_shown(repr(item))[:200]}")
        else:
            checks.append(Check(ident, slot, seed, units, deadline))  # type: ignore[arg-type]
    return checks, problems


def _cut(data: bytes, limit: int) -> str:
    text = data.decode("utf-8", "replace")
    while len(text.encode("utf-8")) > limit:
        text = text[:limit - (len(text.encode("utf-8")) - limit) // 4 - 1]
    return text


def _check(client: Client, helper: str, check: Check, verdicts: Dict[int, str]) -> None:
    limit = min(max(1, int(check.deadline - time.time() - MARGIN)), LONGEST)
    run = run_helper(helper, check.slot, check.seed, check.units, limit)
    body = {"exit_status": run.exit_status, "stdout": _cut(run.stdout, 128 * 1024),
            "stderr": _cut(run.stderr, STDERR_BYTES)}
    reply = client.send("PUT", f"/v1/checks/{check.id}", body, check.deadline + MARGIN + LATE)
    if reply is None:
        verdicts[check.slot] = "not acknowledged: the coordinator could not be reached"
    elif reply.status == 200 and isinstance(reply.body, dict):
        verdicts[check.slot] = f"{reply.body.get('verdict')}{': ' + str(reply.body['detail']) if reply.body.get('detail') else ''}"
    else:
        detail = reply.body.get("detail") if isinstance(reply.body, dict) else None
        verdicts[check.slot] = f"not acknowledged: status {reply.status}{': ' + str(detail) if detail else ''}"


class Outcome(NamedTuple):
    status: int  # --once's: 0 every GPU listed passed, 1 not, 3 no round could be had
    next_round: Optional[float]  # seconds, as the coordinator asked; None when no round was had
    lines: List[str]


def check_in(client: Client, helper: str, give_up_at: Optional[float]) -> Outcome:
    try:
        gpus: Sequence[Gpu] = list_gpus()
    except ListError as error:
        return Outcome(1, None, [str(error)])
    reply = client.send("POST", "/v1/rounds", {"gpus": [gpu._asdict() for gpu in gpus]}, give_up_at)
    if reply is None:
        return Outcome(3, None, ["no round: the coordinator could not be reached"])
    if reply.status != 201:
        detail = reply.body.get("detail") if isinstance(reply.body, dict) else None
        return Outcome(3, reply.retry_after, [f"no round: status {reply.status}: {_shown(str(detail))}"])
    offset = (reply.server_time - time.time()) if reply.server_time is not None else 0.0
    checks, problems = untrusted_checks(reply.body, {gpu.slot for gpu in gpus}, offset)
    verdicts: Dict[int, str] = {}
    threads = [threading.Thread(target=_check, args=(client, helper, check, verdicts)) for check in checks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    asked = reply.body.get("next_round_seconds") if isinstance(reply.body, dict) else None
    next_round = float(min(max(asked, 1), 7 * 86400)) if type(asked) is int else 3600.0
    ids = {check.slot: check.id for check in checks}
    lines = problems + [f"GPU {gpu.slot} ({gpu.bus_id}, {gpu.name}), check {ids.get(gpu.slot, '-')}: "
                        f"{verdicts.get(gpu.slot, 'not checked')}" for gpu in gpus]
    passed = not problems and len(verdicts) == len(gpus) and all(v == "passed" for v in verdicts.values())
    return Outcome(0 if passed else 1, next_round, [_shown(line) for line in lines])


def report(outcome: Outcome) -> None:
    for line in outcome.lines:
        print(f"mavo-edge-agent: {line}", file=sys.stderr, flush=True)
