"""A round: a fresh seed for each GPU that the machine listed, issued to that machine alone, at
most once an interval (the interval is kept in the database, so any process may be asked)."""

import math
import secrets
from dataclasses import dataclass
from typing import List, Sequence, Union

from sqlalchemy import Engine, insert, or_, select, update

from .. import new_seed
from .clock import now
from .database import single
from .lifecycle import State
from .machines import UNKNOWN, Unknown, authenticate, token_hash
from .settings import Settings
from .tables import checks, machines


@dataclass(frozen=True)
class Gpu:
    slot: int
    bus_id: str
    name: str


@dataclass(frozen=True)
class Issued:
    id: str
    slot: int
    seed: str
    units: int
    deadline_at: float


@dataclass(frozen=True)
class TooSoon:
    """A round asked before the machine's interval was over: ask again in retry_after seconds."""

    retry_after: int


def open_round(engine: Engine, token: str, gpus: Sequence[Gpu],
               settings: Settings) -> Union[List[Issued], TooSoon, Unknown]:
    """Issues one check per GPU to the token's machine; TooSoon within its interval, UNKNOWN for a
    token of no machine. The machine's last round moves in the same transaction as the checks are
    issued: both are kept, or neither."""
    start = now()
    with engine.begin() as connection:
        moved = connection.execute(
            update(machines).where(machines.c.token_hash == token_hash(token), machines.c.revoked.is_(False),
                                   or_(machines.c.last_round_at.is_(None),
                                       machines.c.last_round_at <= start - settings.interval))
            .values(last_round_at=start).returning(machines.c.id)).first()
        issued = [Issued(secrets.token_hex(16), gpu.slot, new_seed(), settings.units, start + settings.deadline)
                  for gpu in gpus]
        if moved is not None and issued:
            connection.execute(insert(checks), [
                {"id": check.id, "machine_id": moved.id, "slot": gpu.slot, "bus_id": gpu.bus_id,
                 "gpu_name": gpu.name, "seed": check.seed, "seed_key": check.seed[:16], "units": check.units,
                 "issued_at": start, "deadline_at": check.deadline_at, "state": State.ISSUED.value}
                for check, gpu in zip(issued, gpus)])
    if moved is not None:
        return issued
    machine = authenticate(engine, token)
    if machine is None:
        return UNKNOWN
    with single(engine) as connection:
        last = connection.execute(select(machines.c.last_round_at).where(machines.c.id == machine.id)).scalar()
    return TooSoon(max(1, math.ceil((last or start) + settings.interval - start)))
