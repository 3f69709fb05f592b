"""The coordinator's database: an engine for a URL (the SQLite file by default, PostgreSQL through
psycopg 3), set up so that a database that is away fails fast instead of hanging, and the schema
brought up to date by the migrations."""

import contextlib
import weakref
from pathlib import Path
from typing import Any, Iterator

from alembic import command
from alembic.config import Config
from sqlalchemy import Connection, Engine, create_engine, event, text
from sqlalchemy.engine import make_url

DEFAULT_URL = "sqlite:///mavo-edge-coordinator.db"
#: How long a connection or a lock is waited for before the request is answered 503.
WAIT_SECONDS = 5
#: Any 64-bit number: the PostgreSQL advisory lock that lets one process at a time migrate.
_MIGRATION_LOCK = 0x6D61766F6564


def _engine(url: str, autocommit: bool) -> Engine:
    parsed = make_url(url)
    level = {"isolation_level": "AUTOCOMMIT"} if autocommit else {}
    if parsed.get_backend_name() == "sqlite":
        engine = create_engine(parsed, connect_args={"timeout": WAIT_SECONDS, "check_same_thread": False}, **level)

        @event.listens_for(engine, "connect")
        def sqlite_connected(connection: Any, _record: Any) -> None:
            connection.isolation_level = None  # transactions begin below, immediately
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=FULL")  # an acknowledged write survives a crash
            connection.execute(f"PRAGMA busy_timeout={WAIT_SECONDS * 1000}")

        if not autocommit:
            @event.listens_for(engine, "begin")
            def sqlite_begin(connection: Any) -> None:
                # Write locks taken at the start: no transaction fails halfway on another's lock.
                connection.exec_driver_sql("BEGIN IMMEDIATE")

        return engine
    if parsed.get_backend_name() != "postgresql":
        raise ValueError(f"--database must be sqlite:///FILE or postgresql://..., not {parsed.get_backend_name()}")
    options = f"-c statement_timeout={WAIT_SECONDS * 2000} -c lock_timeout={WAIT_SECONDS * 1000}"
    # No ping before each use: a connection that a restart broke fails once (503), and SQLAlchemy then
    # drops every connection of the pool that is as old.
    return create_engine(parsed.set(drivername="postgresql+psycopg"),
                         pool_timeout=WAIT_SECONDS, pool_size=10, max_overflow=20,
                         connect_args={"connect_timeout": WAIT_SECONDS, "options": options}, **level)


#: Each engine's twin whose connections are in autocommit mode for good (see single).
_SINGLE: "weakref.WeakKeyDictionary[Engine, Engine]" = weakref.WeakKeyDictionary()


def engine_for(url: str) -> Engine:
    """An engine for a database URL: sqlite:///FILE or postgresql://... (psycopg 3)."""
    engine = _engine(url, autocommit=False)
    _SINGLE[engine] = _engine(url, autocommit=True)
    return engine


@contextlib.contextmanager
def single(engine: Engine) -> Iterator[Connection]:
    """A connection whose every statement is a transaction of its own: one round trip a read, or a
    write that is atomic by itself (a conditional UPDATE). Its pool's connections stay in
    autocommit mode, so none is switched back and forth."""
    with _SINGLE[engine].connect() as connection:
        yield connection


def upgrade(engine: Engine) -> None:
    """Brings the schema to the newest migration, keeping the data; on PostgreSQL one process at a
    time (several coordinators may start together)."""
    config = Config()
    config.set_main_option("script_location", str(Path(__file__).with_name("migrations")))
    with engine.begin() as connection:
        if engine.dialect.name == "postgresql":
            connection.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": _MIGRATION_LOCK})
        config.attributes["connection"] = connection
        command.upgrade(config, "head")
