"""An agent's answer to a check: judged by the one verdict function of every engine, off the
event loop (the verifier releases the GIL), and kept with a change of state that is conditional on
the check still being issued, so that of two processes judging the same check only one keeps it."""

from dataclasses import dataclass
from typing import Any, Optional, Union

from sqlalchemy import Engine, select, update

from ..records import Record
from ..verdicts import judge
from .clock import now, stamp
from .lifecycle import Answer, Decision, State, on_answer
from .machines import Machine
from .sweep import mark_unreached
from .tables import checks

ENGINE = "agent"


@dataclass(frozen=True)
class Judged:
    verdict: str
    detail: str


class Outcome:
    """Answers other than a verdict."""

    NOT_FOUND = "not found"
    CONFLICT = "conflict"
    GONE = "gone"


Result = Union[Judged, str]


def _row(engine: Engine, machine: Machine, check_id: str) -> Optional[Any]:
    with engine.begin() as connection:
        return connection.execute(select(checks).where(checks.c.id == check_id,
                                                       checks.c.machine_id == machine.id)).first()


def _stored(row: Any) -> Optional[Answer]:
    return None if row.exit_status is None else Answer(row.exit_status, row.stdout, row.stderr)


def _judge(machine: Machine, row: Any, answer: Answer, arrived: float) -> Record:
    return judge(ENGINE, machine.name, row.slot, row.seed, row.units, stamp(row.issued_at),
                 round(row.deadline_at - row.issued_at), answer.exit_status,
                 answer.stdout.encode("utf-8", "surrogateescape"), answer.stderr.encode("utf-8", "surrogateescape"),
                 answered=stamp(arrived))


def answer_check(engine: Engine, machine: Machine, check_id: str, answer: Answer) -> Result:
    """The verdict for this answer, or an Outcome: the check is not this machine's, was judged on
    another answer, or is past its deadline."""
    arrived = now()
    for _ in range(2):  # once more if another process changed the check meanwhile
        row = _row(engine, machine, check_id)
        if row is None:
            return Outcome.NOT_FOUND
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
        with engine.begin() as connection:
            kept = connection.execute(
                update(checks).where(checks.c.id == row.id, checks.c.state == State.ISSUED.value)
                .values(state=State.JUDGED.value, answered_at=arrived, exit_status=answer.exit_status,
                        stdout=answer.stdout, stderr=answer.stderr, verdict=record.verdict,
                        detail=record.detail, record=record.line())).rowcount
        if kept:
            return Judged(record.verdict, record.detail)
    return Outcome.CONFLICT
