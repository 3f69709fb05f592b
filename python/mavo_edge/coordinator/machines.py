"""Enrolled machines: a token printed once at enrolment and kept only as its SHA-256 hash, looked
up by that hash, so an unknown token and a revoked one look alike to a caller."""

import hashlib
import secrets
from dataclasses import dataclass
from typing import Optional

from sqlalchemy import Engine, bindparam, insert, select, update
from sqlalchemy.exc import IntegrityError

from .clock import now
from .database import single
from .tables import machines

TOKEN_PREFIX = "mavo-edge-"


@dataclass(frozen=True)
class Machine:
    id: int
    name: str


class Unknown:
    """A token that is no enrolled machine's, or a revoked one's: 401, whichever."""


UNKNOWN = Unknown()


class NameTaken(ValueError):
    """enroll of a name that is enrolled already."""


def token_hash(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8", "surrogateescape")).hexdigest()


def enroll(engine: Engine, name: str) -> str:
    """Creates the machine; returns its token, which nothing keeps (NameTaken if it exists)."""
    token = TOKEN_PREFIX + secrets.token_urlsafe(32)
    try:
        with engine.begin() as connection:
            connection.execute(insert(machines).values(name=name, token_hash=token_hash(token), revoked=False,
                                                       enrolled_at=now()))
    except IntegrityError:
        raise NameTaken(name) from None
    return token


def revoke(engine: Engine, name: str) -> bool:
    """Revokes the machine's token; False when no machine has that name."""
    with engine.begin() as connection:
        return connection.execute(update(machines).where(machines.c.name == name).values(revoked=True)).rowcount > 0


#: The machine of a token's hash, unless revoked: built once.
_WHOSE = select(machines.c.id, machines.c.name).where(machines.c.token_hash == bindparam("hash"),
                                                      machines.c.revoked.is_(False))


def authenticate(engine: Engine, token: str) -> Optional[Machine]:
    """The machine whose token this is, unless unknown or revoked."""
    with single(engine) as connection:
        row = connection.execute(_WHOSE, {"hash": token_hash(token)}).first()
    return None if row is None else Machine(row.id, row.name)
