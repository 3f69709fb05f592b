"""What the database's checks add up to: every record (for `records`), and the latest of every GPU
with what /metrics and the status page need beside it."""

import json
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional

from sqlalchemy import Engine, func, select

from ..records import Record, seconds
from ..verdicts import unchecked
from .clock import now, stamp
from .database import single
from .lifecycle import State
from .settings import Settings
from .tables import checks, machines

_PAGE = 1000


def records(engine: Engine, since: Optional[str] = None) -> Iterator[str]:
    """Every settled check's record line, in the order they were settled (answered at or after
    `since`, an RFC 3339 time, when given); read in pages, so any number of them fits."""
    after, last_id = (seconds(since) if since else float("-inf")), ""
    while True:
        with single(engine) as connection:
            page = connection.execute(
                select(checks.c.id, checks.c.answered_at, checks.c.record)
                .where(checks.c.state != State.ISSUED.value,
                       (checks.c.answered_at > after) | ((checks.c.answered_at == after) & (checks.c.id > last_id)))
                .order_by(checks.c.answered_at, checks.c.id).limit(_PAGE)).all()
        for row in page:
            yield row.record
        if len(page) < _PAGE:
            return
        after, last_id = page[-1].answered_at, page[-1].id


def _latest(engine: Engine, which: str) -> List[Record]:
    """Each GPU's latest settled record ("settled"), the latest that reached it ("reached"), or the
    latest whose report named another GPU than the one before ("changed"; each with a record of
    that GPU before it)."""
    where = [checks.c.state != State.ISSUED.value]
    if which == "reached":
        where.append(checks.c.verdict != "unreached")
    if which == "changed":
        where.append(checks.c.previous_gpu.is_not(None))
    ranked = select(checks.c.record, checks.c.previous_gpu, func.row_number().over(
        partition_by=(checks.c.machine_id, checks.c.slot),
        order_by=(checks.c.answered_at.desc(), checks.c.id.desc())).label("rank")).where(*where).subquery()
    found = []
    with single(engine) as connection:
        for line, previous in connection.execute(select(ranked.c.record, ranked.c.previous_gpu)
                                                 .where(ranked.c.rank == 1)):
            record = Record.from_line(line)
            if which == "changed" and record.report is not None:
                bus_id, name = json.loads(previous)
                found.append(Record(**{**record.__dict__, "report": {**record.report, "gpu_uuid": bus_id,
                                                                    "gpu_name": name}}))
            found.append(record)
    return found


@dataclass(frozen=True)
class Latest:
    """The latest records of every GPU (and the latest that reached it), a record of each machine
    not seen within its interval, and the count of every verdict ever given."""

    records: List[Record]
    counts: Dict[str, int]
    stale: Dict[str, str]


def latest(engine: Engine, settings: Settings) -> Latest:
    # The GPUs before a change first: records of one time keep their order when sorted by time.
    found = {f"{n} {record.line()}": record for n, record in
             enumerate(_latest(engine, "changed") + _latest(engine, "settled") + _latest(engine, "reached"))}
    with single(engine) as connection:
        counts = {row.verdict: row.n for row in connection.execute(
            select(checks.c.verdict, func.count().label("n")).where(checks.c.state != State.ISSUED.value)
            .group_by(checks.c.verdict))}
        listed = connection.execute(select(machines.c.name, machines.c.enrolled_at, machines.c.last_round_at)
                                    .where(machines.c.revoked.is_(False))).all()
    stale: Dict[str, str] = {}
    overdue_after = settings.interval + settings.deadline
    for name, enrolled_at, last_round_at in listed:
        due = (last_round_at or enrolled_at) + overdue_after
        if due < now():
            stale[name] = ("not seen since " + stamp(last_round_at) if last_round_at else "never checked in") + \
                f" (asked every {settings.interval} s)"
            # A record of the machine as a whole, at the moment it became overdue.
            record = unchecked("agent", name, "unreached", stale[name])
            found[f"stale {name}"] = Record(**{**record.__dict__, "answered": stamp(due)})
    return Latest(list(found.values()), counts, stale)
