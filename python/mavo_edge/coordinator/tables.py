"""The coordinator's tables. Times are seconds since the Unix epoch (UTC); the schema is changed
only through the migrations beside this file, which must leave it equal to this one."""

from sqlalchemy import (BigInteger, Boolean, Column, Float, ForeignKey, Index, Integer, MetaData, String, Table,
                        Text)

metadata = MetaData()

#: Each enrolled machine: its token only as a hash, and when it last asked for a round.
machines = Table(
    "machines", metadata,
    Column("id", Integer, primary_key=True, autoincrement=True),
    Column("name", Text, nullable=False, unique=True),
    Column("token_hash", String(64), nullable=False, unique=True),
    Column("revoked", Boolean, nullable=False),
    Column("enrolled_at", Float, nullable=False),
    Column("last_round_at", Float, nullable=True),
)

#: Each check of one GPU: issued, then judged or unreached (see lifecycle.py), with the record it
#: gave as its JSON line.
checks = Table(
    "checks", metadata,
    Column("id", String(32), primary_key=True),
    Column("machine_id", Integer, ForeignKey("machines.id"), nullable=False),
    Column("slot", Integer, nullable=False),
    Column("bus_id", Text, nullable=False),
    Column("gpu_name", Text, nullable=False),
    Column("seed", String(64), nullable=False),
    # The seed's first 16 digits, the only ones that decide the digests: never issued twice.
    Column("seed_key", String(16), nullable=False, unique=True),
    Column("units", BigInteger, nullable=False),
    Column("issued_at", Float, nullable=False),
    Column("deadline_at", Float, nullable=False),
    Column("state", String(16), nullable=False),
    Column("answered_at", Float, nullable=True),
    Column("exit_status", Integer, nullable=True),
    Column("stdout", Text, nullable=True),
    Column("stderr", Text, nullable=True),
    Column("verdict", String(16), nullable=True),
    Column("detail", Text, nullable=True),
    Column("record", Text, nullable=True),
    # When the slot's previous trusted report named another GPU: that GPU, as the JSON [bus id, name]
    # (migration 0002), so /metrics shows the change without reading the slot's history.
    Column("previous_gpu", Text, nullable=True),
    Index("checks_state_deadline", "state", "deadline_at"),
    Index("checks_machine_slot_answered", "machine_id", "slot", "answered_at"),
    Index("checks_answered", "answered_at"),
)
