"""An agent's answer to a check: judged by the one verdict function of every engine, off the
event loop (the verifier releases the GIL), and kept with a change of state that is conditional on
the check still being issued, so that of two processes judging the same check only one keeps it."""

import json
from dataclasses import dataclass
from typing import Any, Optional, Union

from sqlalchemy import Engine, select, update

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


def _row(engine: Engine, token: str, check_id: str) -> Optional[Any]:
    """The check, with its machine's name, when the token is that machine's: one read."""
    with single(engine) as connection:
        return connection.execute(
            select(checks, machines.c.name.label("machine"))
            .join(machines, machines.c.id == checks.c.machine_id)
            .where(checks.c.id == check_id, machines.c.token_hash == token_hash(token),
                   machines.c.revoked.is_(False))).first()


def _stored(row: Any) -> Optional[Answer]:
    return None if row.exit_status is None else Answer(row.exit_status, row.stdout, row.stderr)


def _judge(machine: Machine, row: Any, answer: Answer, arrived: float) -> Record:
    return judge(ENGINE, machine.name, row.slot, row.seed, row.units, stamp(row.issued_at),
                 round(row.deadline_at - row.issued_at), answer.exit_status,
                 answer.stdout.encode("utf-8", "surrogateescape"), answer.stderr.encode("utf-8", "surrogateescape"),
                 answered=stamp(arrived))


def _previous_gpu(engine: Engine, row: Any, record: Record) -> Optional[str]:
    """The GPU that the slot's latest trusted report named, as JSON [bus id, name], when it was
    another than this record's (a duplicate's report is not trusted to name its GPU)."""
    if record.report is None or record.verdict not in TRUSTED:
        return None
    with single(engine) as connection:
        line = connection.execute(
            select(checks.c.record).where(checks.c.machine_id == row.machine_id, checks.c.slot == row.slot,
                                          checks.c.verdict.in_(TRUSTED))
            .order_by(checks.c.answered_at.desc()).limit(1)).scalar()
    if line is None:
        return None
    before = Record.from_line(line).report or {}
    now_named = [record.report["gpu_uuid"], record.report["gpu_name"]]
    named = [before.get("gpu_uuid"), before.get("gpu_name")]
    return json.dumps(named) if named != now_named else None


def answer_check(engine: Engine, token: str, check_id: str, answer: Answer) -> Result:
    """The verdict for this answer, UNKNOWN for a token of no machine, or an Outcome: the check is
    not this machine's, was judged on another answer, or is past its deadline."""
    arrived = now()
    for _ in range(2):  # once more if another process changed the check meanwhile
        row = _row(engine, token, check_id)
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
        previous = _previous_gpu(engine, row, record)
        with single(engine) as connection:  # one conditional UPDATE: atomic by itself
            kept = connection.execute(
                update(checks).where(checks.c.id == row.id, checks.c.state == State.ISSUED.value)
                .values(state=State.JUDGED.value, answered_at=arrived, exit_status=answer.exit_status,
                        stdout=answer.stdout, stderr=answer.stderr, verdict=record.verdict,
                        detail=record.detail, record=record.line(), previous_gpu=previous)).rowcount
        if kept:
            return Judged(record.verdict, record.detail)
    return Outcome.CONFLICT
