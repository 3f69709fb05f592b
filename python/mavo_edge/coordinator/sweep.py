"""Checks whose deadline passed with no answer become unreached: no evidence against the machine
(the agent or its network went away). Any process may sweep; each change is conditional on the
check still being issued, so none is recorded twice."""

from typing import Any

from sqlalchemy import Engine, select, update

from ..verdicts import unreached
from .clock import now, stamp
from .database import single
from .lifecycle import State
from .tables import checks, machines

#: Seconds past a deadline before a sweep takes a check: an answer that arrived in time may still
#: be being judged.
GRACE = 30
#: The most checks one sweep takes.
BATCH = 1000


def mark_unreached(engine: Engine, row: Any, machine: str) -> bool:
    """Records the issued check `row` as unreached; False when another process settled it first."""
    record = unreached("agent", machine, row.slot, row.seed, row.units, stamp(row.issued_at),
                       f"no answer by the deadline, {stamp(row.deadline_at)}")
    with single(engine) as connection:
        return connection.execute(
            update(checks).where(checks.c.id == row.id, checks.c.state == State.ISSUED.value)
            .values(state=State.UNREACHED.value, answered_at=now(), verdict=record.verdict,
                    detail=record.detail, record=record.line())).rowcount > 0


def sweep(engine: Engine) -> int:
    """Marks the overdue checks unreached; how many it marked."""
    with single(engine) as connection:
        overdue = connection.execute(
            select(checks, machines.c.name.label("machine"))
            .join(machines, machines.c.id == checks.c.machine_id)
            .where(checks.c.state == State.ISSUED.value, checks.c.deadline_at < now() - GRACE)
            .limit(BATCH)).all()
    return sum(mark_unreached(engine, row, row.machine) for row in overdue)
