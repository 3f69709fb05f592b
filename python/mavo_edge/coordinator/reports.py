"""An agent's answer to a check: judged by the one verdict function of every engine, off the
event loop (the verifier releases the GIL), and kept with a change of state that is conditional on
the check still being issued, so that of two processes judging the same check only one keeps it."""

import json
from dataclasses import dataclass
from typing import Any, Optional, Union

from sqlalchemy import Engine, bindparam, select, update

from ..records import Record
from ..verdicts import judge
from .clock import now, stamp
from .database import single
from .lifecycle import Answer, Decision, State, on_answer
from .machines import UNKNOWN, Machine, Unknown, authenticate, token_hash
from .sweep import mark_unreached
from .tables import checks, machines

ENGINE = "agent"
#: The verdicts whose reports name their GPU.
TRUSTED = ("passed", "mismatch")


@dataclass(frozen=True)
class Judged:
    verdict: str
    detail: str


class Outcome:
    """Answers other than a verdict."""

    NOT_FOUND = "not found"
    CONFLICT = "conflict"
    GONE = "gone"


Result = Union[Judged, str, Unknown]


_earlier = checks.alias("earlier")
#: The check, its machine's name and the slot's latest trusted record, when the token is the
#: machine's: one read, built once.
_ROW = (select(checks, machines.c.name.label("machine"),
               select(_earlier.c.record).where(_earlier.c.machine_id == checks.c.machine_id,
                                               _earlier.c.slot == checks.c.slot, _earlier.c.verdict.in_(TRUSTED))
               .order_by(_earlier.c.answered_at.desc()).limit(1).scalar_subquery().label("previous_record"))
        .join(machines, machines.c.id == checks.c.machine_id)
        .where(checks.c.id == bindparam("check_id"), machines.c.token_hash == bindparam("hash"),
               machines.c.revoked.is_(False)))
#: The verdict kept, if the check is still issued: one conditional UPDATE, atomic by itself.
_KEEP = (update(checks).where(checks.c.id == bindparam("check_id"), checks.c.state == State.ISSUED.value)
         .values(state=State.JUDGED.value, answered_at=bindparam("at"), exit_status=bindparam("status"),
                 stdout=bindparam("out"), stderr=bindparam("err"), verdict=bindparam("said"),
                 detail=bindparam("why"), record=bindparam("line"), previous_gpu=bindparam("before")))


def find(engine: Engine, token: str, check_id: str) -> Optional[Any]:
    """The check of the token's machine, with what judging it needs; None when there is none."""
    with single(engine) as connection:
        return connection.execute(_ROW, {"check_id": check_id, "hash": token_hash(token)}).first()


def _stored(row: Any) -> Optional[Answer]:
    return None if row.exit_status is None else Answer(row.exit_status, row.stdout, row.stderr)


def _judge(machine: Machine, row: Any, answer: Answer, arrived: float) -> Record:
    return judge(ENGINE, machine.name, row.slot, row.seed, row.units, stamp(row.issued_at),
                 round(row.deadline_at - row.issued_at), answer.exit_status,
                 answer.stdout.encode("utf-8", "surrogateescape"), answer.stderr.encode("utf-8", "surrogateescape"),
                 answered=stamp(arrived))


def _previous_gpu(row: Any, record: Record) -> Optional[str]:
    """The GPU that the slot's latest trusted report named, as JSON [bus id, name], when it was
    another than this record's (a duplicate's report is not trusted to name its GPU)."""
    if record.report is None or record.verdict not in TRUSTED or row.previous_record is None:
        return None
    before = Record.from_line(row.previous_record).report or {}
    named = [before.get("gpu_uuid"), before.get("gpu_name")]
    return json.dumps(named) if named != [record.report["gpu_uuid"], record.report["gpu_name"]] else None


def answer_check(engine: Engine, token: str, check_id: str, answer: Answer, found: Optional[Any] = None) -> Result:
    """The verdict for this answer, UNKNOWN for a token of no machine, or an Outcome: the check is
    not this machine's, was judged on another answer, or is past its deadline. found: the check
    as find() gave it, if read already."""
    arrived = now()
    for attempt in range(2):  # once more if another process changed the check meanwhile
        row = found if found is not None and attempt == 0 else find(engine, token, check_id)
        if row is None:
            return UNKNOWN if authenticate(engine, token) is None else Outcome.NOT_FOUND
        machine = Machine(row.machine_id, row.machine)
        decision = on_answer(State(row.state), _stored(row), answer, arrived, row.deadline_at)
        if decision is Decision.REPEAT:
            return Judged(row.verdict, row.detail)
        if decision is Decision.CONFLICT:
            return Outcome.CONFLICT
        if decision is Decision.GONE:
            if row.state == State.ISSUED.value:
                mark_unreached(engine, row, machine.name)
            return Outcome.GONE
        record = _judge(machine, row, answer, arrived)  # with no connection held
        with single(engine) as connection:
            kept = connection.execute(_KEEP, {
                "check_id": row.id, "at": arrived, "status": answer.exit_status, "out": answer.stdout,
                "err": answer.stderr, "said": record.verdict, "why": record.detail, "line": record.line(),
                "before": _previous_gpu(row, record)}).rowcount
        if kept:
            return Judged(record.verdict, record.detail)
    return Outcome.CONFLICT
